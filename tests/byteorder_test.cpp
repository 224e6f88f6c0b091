/*
 * Checks the big-endian readers on stdio streams built from byte lists, and the wrapping sums and
 * little-endian stores on plain values. A table gives the 16-bit and the signed 32-bit reading of
 * the same bytes, and each reading gets a stream of its own, because a read moves the position. A
 * byte past the end counts as 0xFF, so short input gives a value and not an error.
 */
#include "common/byteorder.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "record/record.hpp"

namespace {

using druvisk::read_be16;
using druvisk::read_be32;
using testing_support::InputStream;

struct ReadCase {
  kwq::Bytes input;
  std::uint16_t be16;
  std::int32_t be32;
};

TEST(ByteOrder, ReadsBigEndianAndMissingBytesAsFF) {
  const ReadCase cases[] = {
      {{0x12, 0x34, 0x56, 0x78}, 0x1234, 0x12345678},
      {{0xFF, 0xFE, 0x00, 0x01}, 0xFFFE, -131071},
      {{0x80, 0x00, 0x00, 0x00}, 0x8000, INT32_MIN},
      {{0x12, 0x34, 0x56}, 0x1234, 0x123456FF},  // the last byte lies past the end
      {{0x12}, 0x12FF, 0x12FFFFFF},
      {{}, 0xFFFF, -1},  // a size read at the very end of the archive
  };
  for (const ReadCase& c : cases) {
    InputStream a(c.input);
    EXPECT_EQ(read_be16(a.get()), c.be16) << testing_support::hex(c.input);
    InputStream b(c.input);
    EXPECT_EQ(read_be32(b.get()), c.be32) << testing_support::hex(c.input);
  }
}

TEST(ByteOrder, SoundChunkHeaderIsSizeOffsetBlockSize) {
  InputStream in({0, 0, 0x09, 0x1C, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xF0, 0xAB});
  const druvisk::SoundChunkHeader h = druvisk::read_sound_chunk_header(in.get());
  EXPECT_EQ(h.size, 2332);
  EXPECT_EQ(h.offset, 4);
  EXPECT_EQ(h.block_size, -16);
  // The next byte must still be unread: the header is three 4-byte fields, 12 bytes in all.
  EXPECT_EQ(std::fgetc(in.get()), 0xAB);
}

TEST(ByteOrder, WrappingSumsAndLittleEndianStores) {
  EXPECT_EQ(druvisk::wrapping_add(INT32_MAX, 8), INT32_MIN + 7);
  EXPECT_EQ(druvisk::wrapping_add(-8, 8), 0);
  EXPECT_EQ(druvisk::wrapping_mul(0x40000000, 4), 0);
  std::uint8_t b[6] = {};
  druvisk::store_le16(b, 0xBEEF);
  druvisk::store_le32(b + 2, 0x01020304);
  EXPECT_EQ(testing_support::hex(kwq::Bytes(b, b + 6)), "EF BE 04 03 02 01");
}

}  // namespace
