// An output file of the tool in the worker, held as pieces of a fixed size rather than one
// growing array: the tool writes its outputs front to back, so each piece it has written past is
// handed on at once — to a Blob of its own, which the browser keeps outside the worker (on the
// disk, for a big one), when the page keeps the file; else only to the waveform — and its array
// serves the next piece. The worker thus holds a few pieces of an output, whatever its size, and
// the file the page gets is one Blob made of the pieces' Blobs, never one array of all its bytes.
// The first piece stays in the worker until the file is whole: the tool writes a header again
// at the end (a WAV count, FLAC's stream information) when it knows it only then.
/* global crc32, crc32Combine */
'use strict';

const PIECE = 1 << 20;

// Arrays for pieces, used again from file to file: the worker allocates no more of them than
// the pieces it holds at once.
const freePieces = [];
// The bytes of all the pieces made: the most that the worker has held of its outputs at once.
let pieceBytes = 0;
function newPiece() {
  if (freePieces.length === 0) {
    freePieces.push(new Uint8Array(PIECE));
    pieceBytes += PIECE;
  }
  const piece = freePieces.pop();
  piece.fill(0);
  return piece;
}

// Lets the memory of an ArrayBuffer go now, not when the collector next runs: each read of a
// Blob or a File gets a new one, and the collector lets some tens of megabytes of them gather
// before it frees them. A buffer transferred to a port that has none at the other end is taken
// from its owner and thrown away with the message that would have carried it.
const discard = (() => {
  const channel = new MessageChannel();
  channel.port2.close();
  return (buffer) => channel.port1.postMessage(null, [buffer]);
})();

// A Blob's bytes into target (an array of as many bytes).
function readInto(target, blob) {
  const buffer = new FileReaderSync().readAsArrayBuffer(blob);
  target.set(new Uint8Array(buffer));
  discard(buffer);
}

class OutputFile {
  // keep: whether the page keeps the bytes (else they go to the waveform only); waveform: a
  // WavPeaks, or null.
  constructor(keep, waveform) {
    this.keep = keep;
    this.waveform = waveform;
    this.size = 0;
    // Each piece: a Uint8Array while held here, a Blob once handed on (kept), or null (handed on
    // to the waveform only, or never written: zeros).
    this.pieces = [];
    this.handedOn = 0;  // pieces 1 to handedOn - 1 are handed on, in order
    // The checksum of the pieces handed on, in order, for a zip of the outputs; null once a
    // piece had to be taken back.
    this.restCrc = 0;
    this.restBytes = 0;
  }

  write(source, position) {
    let at = position;
    let from = 0;
    while (from < source.length) {
      const index = Math.floor(at / PIECE);
      const start = at - index * PIECE;
      const count = Math.min(source.length - from, PIECE - start);
      this.held(index).set(source.subarray(from, from + count), start);
      from += count;
      at += count;
    }
    this.size = Math.max(this.size, at);
    // Every piece before the one the tool is writing in is done with, but the first.
    const done = Math.floor(at / PIECE);
    while (this.handedOn < done) {
      if (this.handedOn > 0) this.handOn(this.handedOn);
      ++this.handedOn;
    }
  }

  // The piece as an array to write in: a piece handed on before is taken back (when the tool
  // writes behind itself, which it does not in order; the bytes stay right if it does).
  held(index) {
    let piece = this.pieces[index];
    if (piece instanceof Uint8Array) return piece;
    const fresh = newPiece();
    if (piece instanceof Blob) {
      readInto(fresh.subarray(0, piece.size), piece);
      this.restCrc = null;
    }
    if (index > 0 && index < this.handedOn) this.restCrc = null;
    this.pieces[index] = fresh;
    return fresh;
  }

  handOn(index) {
    const piece = this.pieces[index];
    if (!(piece instanceof Uint8Array)) {
      this.restCrc = null;  // a hole, never written: zeros, unusual
      return;
    }
    if (this.waveform) this.waveform.add(piece, index * PIECE, this.pieces[0]);
    if (this.keep) {
      if (this.restCrc !== null) {
        this.restCrc = crc32Combine(this.restCrc, crc32(piece), PIECE);
        this.restBytes += PIECE;
      }
      this.pieces[index] = new Blob([piece]);
    } else {
      this.pieces[index] = null;
    }
    freePieces.push(piece);
  }

  read(target, position) {
    const count = Math.max(0, Math.min(target.length, this.size - position));
    for (let done = 0; done < count;) {
      const at = position + done;
      const index = Math.floor(at / PIECE);
      const start = at - index * PIECE;
      const n = Math.min(count - done, PIECE - start);
      const piece = this.pieces[index];
      if (piece instanceof Uint8Array) {
        target.set(piece.subarray(start, start + n), done);
      } else if (piece instanceof Blob) {
        readInto(target.subarray(done, done + n), piece.slice(start, start + n));
      } else {
        target.fill(0, done, done + n);
      }
      done += n;
    }
    return count;
  }

  resize(size) {
    const pieces = Math.ceil(size / PIECE);
    for (let i = pieces; i < this.pieces.length; ++i) {
      if (this.pieces[i] instanceof Uint8Array) freePieces.push(this.pieces[i]);
    }
    this.pieces.length = Math.min(this.pieces.length, pieces);
    const last = this.pieces[pieces - 1];
    if (size < this.size && size % PIECE !== 0 && last) this.held(pieces - 1).fill(0, size % PIECE);
    if (pieces <= this.handedOn) {
      this.handedOn = pieces;
      this.restCrc = null;
    }
    this.size = size;
  }

  // The whole file: {blob, crc} when kept, and its peaks when a waveform was asked for. The
  // pieces still held are handed on now; their arrays serve the next file.
  finish() {
    const result = {size: this.size};
    const count = Math.ceil(this.size / PIECE);
    const bytesOf = (i) => Math.min(PIECE, this.size - i * PIECE);
    if (this.waveform) {
      // The first piece has its final header only now: the waveform is read from it last.
      for (let i = 1; i < count; ++i) {
        const piece = this.pieces[i];
        if (piece instanceof Uint8Array) this.waveform.add(piece.subarray(0, bytesOf(i)), i * PIECE, this.pieces[0]);
      }
      const head = this.pieces[0] instanceof Uint8Array ? this.pieces[0].subarray(0, bytesOf(0)) : null;
      if (head) this.waveform.add(head, 0, head);
      result.peaks = head ? this.waveform.peaks(head, this.size) : null;
    }
    if (this.keep) {
      const parts = [];
      for (let i = 0; i < count; ++i) {
        const piece = this.pieces[i];
        if (piece instanceof Blob) parts.push(piece);
        else if (piece instanceof Uint8Array) parts.push(piece.subarray(0, bytesOf(i)));  // copied
        else parts.push(new Uint8Array(bytesOf(i)));
      }
      result.blob = new Blob(parts);
      result.crc = this.checksum(parts, count, bytesOf);
    }
    for (const piece of this.pieces) if (piece instanceof Uint8Array) freePieces.push(piece);
    this.pieces = [];
    return result;
  }

  // The checksum of the parts: from the pieces handed on, in order, and those held; read back
  // from the Blobs only when the tool wrote out of order.
  checksum(parts, count, bytesOf) {
    const crcOf = (part) => {
      if (!(part instanceof Blob)) return crc32(part);
      const bytes = newPiece();
      readInto(bytes.subarray(0, part.size), part);
      freePieces.push(bytes);
      return crc32(bytes.subarray(0, part.size));
    };
    let crc = crcOf(parts[0] || new Uint8Array(0));
    let i = 1;
    if (this.restCrc !== null && this.handedOn > 1) {
      crc = crc32Combine(crc, this.restCrc, this.restBytes);
      i = this.handedOn;
    }
    for (; i < count; ++i) crc = crc32Combine(crc, crcOf(parts[i]), bytesOf(i));
    return crc;
  }
}
