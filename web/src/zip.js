// A zip file of stored (uncompressed) entries: WAV and FLAC files gain little from deflate, and
// a stored entry is its bytes as they are. Names in UTF-8; sizes below 4 GiB (no zip64).
'use strict';

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xFFFFFFFF;
  for (let i = 0; i < bytes.length; ++i) c = CRC_TABLE[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}

// Checksums as polynomials over two elements, the lowest power in the top bit, as crc32 keeps them.
function crcMultiply(a, b) {
  let product = 0;
  for (let m = 0x80000000; m !== 0; m >>>= 1) {
    if (a & m) product ^= b;
    b = b & 1 ? (0xEDB88320 ^ (b >>> 1)) >>> 0 : b >>> 1;
  }
  return product >>> 0;
}

// x to the power of 2^k, for k from 0 to 31 (x^1, x^2, x^4, ...).
const CRC_POWERS = (() => {
  const powers = new Uint32Array(32);
  powers[0] = 0x40000000;
  for (let k = 1; k < 32; ++k) powers[k] = crcMultiply(powers[k - 1], powers[k - 1]);
  return powers;
})();

// The checksum of two byte strings one after the other, from theirs and the second's length: a
// file's checksum from its pieces', made as the pieces are written, without reading it again.
function crc32Combine(first, second, secondBytes) {
  // first moves past the second's bits: times x^(8 * secondBytes).
  let shift = 0x80000000;
  for (let n = secondBytes, k = 3; n > 0; n = Math.floor(n / 2), ++k) {
    if (n % 2) shift = crcMultiply(CRC_POWERS[k % 32], shift);
  }
  return (crcMultiply(shift, first) ^ second) >>> 0;
}

// The fields a local header and its central record share, from "version needed" on, at `at`.
function putShared(view, at, {crc, size}, nameLength, time, date) {
  view.setUint16(at, 10, true);  // version needed: 1.0, stored
  view.setUint16(at + 2, 0x0800, true);  // names in UTF-8
  view.setUint16(at + 4, 0, true);  // stored
  view.setUint16(at + 6, time, true);
  view.setUint16(at + 8, date, true);
  view.setUint32(at + 10, crc, true);
  view.setUint32(at + 14, size, true);  // compressed
  view.setUint32(at + 18, size, true);
  view.setUint16(at + 22, nameLength, true);
}

// entries: [{name, blob, size, crc}] → a Blob of the zip file, made of the entries' own Blobs
// (their bytes are not read again here).
function makeZip(entries) {
  const encoder = new TextEncoder();
  const parts = [];
  const central = [];
  let offset = 0;
  // 1980-01-01 00:00, zip's earliest time: the entries carry no time of their own.
  const time = 0;
  const date = (0 << 9) | (1 << 5) | 1;
  for (const entry of entries) {
    const name = encoder.encode(entry.name);
    const {size} = entry;
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034B50, true);
    putShared(local, 4, entry, name.length, time, date);
    local.setUint16(28, 0, true);
    parts.push(local.buffer, name, entry.blob);
    const record = new DataView(new ArrayBuffer(46));
    record.setUint32(0, 0x02014B50, true);
    record.setUint16(4, 20, true);  // made by: 2.0
    putShared(record, 6, entry, name.length, time, date);
    record.setUint32(42, offset, true);
    central.push(record.buffer, name);
    offset += 30 + name.length + size;
  }
  const centralSize = central.reduce((sum, part) => sum + part.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054B50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end.buffer], {type: 'application/zip'});
}
