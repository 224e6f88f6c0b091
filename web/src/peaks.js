// The waveform of a WAV file as the tool writes it, from its pieces in any order: for each of
// COLUMNS slices of its frames, the lowest and highest sample of any channel, from -1 to 1. The
// header is read from the file's first piece; the samples are gathered into finer slices first,
// by the count the header plans, and the columns are made of those once the file is whole and its
// header final (a record that came out shorter than planned is drawn as long as it is).
'use strict';

const COLUMNS = 240;
const SLICES = COLUMNS * 16;

// The format and the data's place in a WAV header: {channels, width, start, bytes}, or null.
function wavLayout(head) {
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  const text = (at) => String.fromCharCode(head[at], head[at + 1], head[at + 2], head[at + 3]);
  if (head.length < 12 || text(0) !== 'RIFF' || text(8) !== 'WAVE') return null;
  let channels = 0;
  let bits = 0;
  for (let at = 12; at + 8 <= head.length;) {
    const size = view.getUint32(at + 4, true);
    if (text(at) === 'fmt ' && size >= 16 && at + 24 <= head.length) {
      channels = view.getUint16(at + 10, true);
      bits = view.getUint16(at + 22, true);
    } else if (text(at) === 'data') {
      if (channels === 0 || bits === 0) return null;
      return {channels, width: Math.ceil(bits / 8), start: at + 8, bytes: size};
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

class WavPeaks {
  constructor() {
    this.layout = undefined;  // from the first piece's header as the tool first wrote it
  }

  // A piece of the file at this offset; head: the file's first piece as it stands.
  add(piece, offset, head) {
    if (this.layout === undefined) {
      this.layout = wavLayout(head);
      if (!this.layout) return;
      const frameBytes = this.layout.width * this.layout.channels;
      const frames = Math.floor(this.layout.bytes / frameBytes);
      this.perSlice = Math.max(1, Math.ceil(frames / SLICES));
      // At most a few hundred samples a column: a long record is drawn from a sample of them.
      this.step = Math.max(1, Math.floor(this.perSlice / 16));
      this.low = new Float32Array(SLICES + 1);
      this.high = new Float32Array(SLICES + 1);
    }
    const layout = this.layout;
    if (!layout) return;
    const {channels, width, start} = layout;
    const frameBytes = width * channels;
    const view = new DataView(piece.buffer, piece.byteOffset, piece.byteLength);
    const frames = Math.floor(layout.bytes / frameBytes);
    // The frames wholly inside the piece, from the first the sample takes (a frame that two
    // pieces share is left out: one frame in a million bytes, for a picture).
    const end = Math.min(frames, Math.floor((offset + piece.length - start) / frameBytes));
    let f = Math.max(0, Math.ceil((offset - start) / frameBytes));
    f = Math.ceil(f / this.step) * this.step;
    for (; f < end; f += this.step) {
      const slice = Math.min(SLICES, Math.floor(f / this.perSlice));
      let lo = this.low[slice];
      let hi = this.high[slice];
      for (let ch = 0, at = start + f * frameBytes - offset; ch < channels; ++ch, at += width) {
        // The top two bytes of a little-endian sample tell its level well enough for a picture.
        const v = width === 1 ? (piece[at] - 128) / 128 : view.getInt16(at + width - 2, true) / 32768;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      this.low[slice] = lo;
      this.high[slice] = hi;
    }
  }

  // The columns, by the final header (head) and the file's size: {low, high}, or null.
  peaks(head, size) {
    const layout = wavLayout(head);
    if (!this.layout || !layout) return null;
    const frameBytes = layout.width * layout.channels;
    const frames = Math.floor(Math.min(layout.bytes, size - layout.start) / frameBytes);
    const low = new Float32Array(COLUMNS);
    const high = new Float32Array(COLUMNS);
    for (let c = 0; c < COLUMNS; ++c) {
      const from = Math.floor((c * frames) / COLUMNS);
      const to = Math.max(from + 1, Math.floor(((c + 1) * frames) / COLUMNS));
      let lo = 0;
      let hi = 0;
      const last = Math.min(SLICES, Math.floor((to - 1) / this.perSlice));
      for (let s = Math.min(SLICES, Math.floor(from / this.perSlice)); s <= last; ++s) {
        lo = Math.min(lo, this.low[s]);
        hi = Math.max(hi, this.high[s]);
      }
      low[c] = lo;
      high[c] = hi;
    }
    return {low, high};
  }
}
