/*
 * Assembles WAV files as byte vectors from the inside out: fmt_body lays out the format fields,
 * the chunk functions put an id and size before a body, and wav_file joins finished chunks under
 * the outer header. Values are not checked against each other, so callers can build inconsistent
 * files.
 */
#include "wav_builder.hpp"

namespace kwq {

void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, static_cast<std::uint16_t>(v));
  put_le16(out, static_cast<std::uint16_t>(v >> 16));
}

Bytes riff_chunk_with_size(std::string_view id, std::uint32_t size, const Bytes& body) {
  Bytes c;
  put_id(c, id);
  put_le32(c, size);
  append(c, body);
  return c;
}

Bytes riff_chunk(std::string_view id, const Bytes& body, bool pad) {
  Bytes c = riff_chunk_with_size(id, static_cast<std::uint32_t>(body.size()), body);
  // The size leaves out the pad: a 3-byte body states 3 but takes 12 bytes with header and pad.
  if (pad && body.size() % 2 != 0) c.push_back(0);
  return c;
}

Bytes fmt_body(const WavFormat& f, bool empty_extension) {
  // Bits round up to whole bytes: 12-bit mono gives 1 * ((12 + 7) / 8) = 2.
  const auto block_align = f.block_align != 0
                               ? f.block_align
                               : static_cast<std::uint16_t>(f.channels * ((f.bits + 7) / 8));
  Bytes b;
  put_le16(b, f.tag);
  put_le16(b, f.channels);
  put_le32(b, f.rate);
  put_le32(b, f.rate * block_align);
  put_le16(b, block_align);
  put_le16(b, f.bits);
  if (f.tag == 0xFFFE) {
    // The bytes that follow this field: valid bits 2, mask 4, subformat tag 2, and 14 to complete
    // its GUID.
    put_le16(b, 22);
    put_le16(b, f.valid_bits);
    put_le32(b, 0);  // the channel mask: no speakers named
    put_le16(b, f.subformat);
    append(b, Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
                    0x71});
  } else if (empty_extension) {
    put_le16(b, 0);
  }
  return b;
}

Bytes wav_file(const std::vector<Bytes>& chunks, std::string_view riff) {
  Bytes body;
  put_id(body, "WAVE");
  for (const Bytes& c : chunks) append(body, c);
  Bytes file;
  put_id(file, riff);
  put_le32(file, static_cast<std::uint32_t>(body.size()));
  append(file, body);
  return file;
}

Bytes plain_wav(const WavFormat& format, const Bytes& data) {
  return wav_file({riff_chunk("fmt ", fmt_body(format)), riff_chunk("data", data)});
}

}  // namespace kwq
