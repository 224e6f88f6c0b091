// The Web Worker that runs druvisk: each command is the tool's own main, in a fresh instance of the
// module (the tool's state is a run's), on the user's files where they lie (WORKERFS: the archive
// and the dropped files are read from the disk as the tool asks, never copied whole into the
// module's memory), with its outputs in pieces that are handed on as the tool writes past them
// (output_file.js): to Blobs when the page keeps the files, else to their waveforms alone. The
// worker thus holds a few pieces of an output, not the output, and the page a Blob of pieces. What
// the tool prints goes to the page as it prints it, and so does the growth of the output in work.
/* global createDruvisk, OutputFile, WavPeaks, readInto, pieceBytes */
'use strict';

const IN = '/in';
const OUT = '/out';

// The output a temporary is for: ".NAME.druvisk-XXXXXX" in NAME's folder.
function finalName(temporary) {
  return temporary.replace(/(^|\/)\.([^/]*)\.druvisk-[^/]*$/, '$1$2');
}

async function runTool(args, inputs, keep, job) {
  const post = (message) => self.postMessage(Object.assign({job}, message));
  let lastProgress = 0;
  // Standard output and error as byte streams, not emscripten's terminal: the tool then writes
  // as it does to a pipe, and each line goes to the page once it is whole.
  const decoder = new TextDecoder();
  const lines = {out: [], err: []};
  const flush = (stream) => {
    if (lines[stream].length === 0) return;
    post({type: 'console', stream, text: decoder.decode(new Uint8Array(lines[stream]))});
    lines[stream] = [];
  };
  const byteStream = (stream) => (byte) => {
    if (byte === 10) flush(stream);
    else lines[stream].push(byte);
  };
  const module = await createDruvisk({
    noInitialRun: true,
    stdout: byteStream('out'),
    stderr: byteStream('err'),
  });
  const FS = module.FS;
  FS.mkdir(IN);
  FS.mount(FS.filesystems.WORKERFS, {
    files: inputs.filter((i) => i.data instanceof File && i.data.name === i.name).map((i) => i.data),
    blobs: inputs.filter((i) => !(i.data instanceof File && i.data.name === i.name)),
  }, IN);
  FS.mkdir(OUT);
  FS.chdir(IN);
  // The archive and the dropped files as WORKERFS reads them, but a mebibyte ahead at a time, in
  // an array of the stream's own: the tool reads a few kilobytes at a time, and each read of the
  // file makes a Blob for its bytes and an ArrayBuffer to hold them, which the browser keeps
  // until the collector frees them.
  const AHEAD = 1 << 20;
  FS.filesystems.WORKERFS.stream_ops.read = function(stream, buffer, offset, length, position) {
    const file = stream.node.contents;
    const count = Math.max(0, Math.min(length, file.size - position));
    const target = new Uint8Array(buffer.buffer, buffer.byteOffset + offset, count);
    if (count >= AHEAD) {
      readInto(target, file.slice(position, position + count));
      return count;
    }
    if (!stream.ahead) stream.ahead = {bytes: new Uint8Array(AHEAD), from: 0, length: 0};
    const ahead = stream.ahead;
    if (position < ahead.from || position + count > ahead.from + ahead.length) {
      ahead.from = position;
      ahead.length = Math.min(AHEAD, file.size - position);
      readInto(ahead.bytes.subarray(0, ahead.length), file.slice(position, position + ahead.length));
    }
    target.set(ahead.bytes.subarray(position - ahead.from, position - ahead.from + count));
    return count;
  };
  // Each file the tool makes in OUT is an OutputFile: in pieces, handed on as they are written.
  const MEMFS = FS.filesystems.MEMFS;
  const heapBytes = (buffer, offset, length) =>
    new Uint8Array(buffer.buffer, buffer.byteOffset + offset, length);
  const outputStreamOps = Object.assign({}, MEMFS.stream_ops, {
    read(stream, buffer, offset, length, position) {
      return stream.node.output.read(heapBytes(buffer, offset, length), position);
    },
    write(stream, buffer, offset, length, position) {
      const node = stream.node;
      node.output.write(heapBytes(buffer, offset, length), position);
      node.usedBytes = node.output.size;
      node.timestamp = Date.now();
      const now = performance.now();
      if (now - lastProgress > 200) {
        lastProgress = now;
        post({type: 'progress', name: finalName(stream.path.slice(OUT.length + 1)), bytes: node.usedBytes});
      }
      return length;
    },
    allocate(stream, offset, length) {
      const node = stream.node;
      if (offset + length > node.output.size) node.output.resize(offset + length);
      node.usedBytes = node.output.size;
    },
  });
  const open = FS.open;
  FS.open = function(path) {
    const stream = open.apply(FS, arguments);
    const node = stream.node;
    if (!node.output && FS.isFile(node.mode) && stream.path && stream.path.startsWith(OUT + '/')) {
      const name = finalName(stream.path.slice(OUT.length + 1));
      node.output = new OutputFile(keep, name.toLowerCase().endsWith('.wav') ? new WavPeaks() : null);
      node.output.resize(node.usedBytes);  // empty: the tool makes its outputs anew
      node.stream_ops = outputStreamOps;
      const setattr = node.node_ops.setattr;
      node.node_ops = Object.assign({}, node.node_ops, {
        setattr(n, attr) {
          if (attr.size !== undefined) {
            n.output.resize(attr.size);
            n.usedBytes = attr.size;
          }
          setattr(n, Object.assign({}, attr, {size: undefined}));
        },
      });
    }
    stream.stream_ops = node.stream_ops;
    return stream;
  };
  // An output is whole once the tool renames its temporary to the output's name.
  const rename = FS.rename;
  FS.rename = function(from, to) {
    rename.call(FS, from, to);
    const path = FS.getPath(FS.lookupPath(to).node);
    if (!path.startsWith(OUT + '/')) return;
    const node = FS.lookupPath(path).node;
    const name = path.slice(OUT.length + 1);
    const message = Object.assign({type: 'output', name}, node.output.finish());
    FS.unlink(path);
    post(message);
  };
  let status = 0;
  try {
    status = module.callMain(args);
  } catch (e) {
    if (e && e.name === 'ExitStatus') {
      status = e.status;
    } else {
      post({type: 'console', stream: 'err', text: String(e)});
      status = 1;
    }
  }
  flush('out');
  flush('err');
  post({type: 'memory', bytes: module.HEAPU8.length, outputs: pieceBytes});
  return status;
}

self.onmessage = async (event) => {
  const {job, args, inputs, keep} = event.data;
  try {
    const status = await runTool(args, inputs, keep, job);
    self.postMessage({job, type: 'done', status});
  } catch (e) {
    self.postMessage({job, type: 'done', status: 1, error: String(e && e.stack || e)});
  }
};
