// The Web Worker that runs druvisk: each command is the tool's own main, in a fresh instance of the
// module (the tool's state is a run's), on the user's files where they lie (WORKERFS: the archive
// and the dropped files are read from the disk as the tool asks, never copied whole into the
// module's memory) and with its outputs in memory only until each is whole: then it is handed to
// the page (as a Blob, when the page keeps it; else its waveform alone) and removed, so that the
// module holds about one output at a time. What the
// tool prints goes to the page as it prints it, and so does the growth of the output in work.
/* global createDruvisk, crc32 */
'use strict';

const IN = '/in';
const OUT = '/out';

// The samples of a WAV file as peaks: for each of `columns` slices of its frames, the lowest and
// highest sample of any channel, from -1 to 1.
function wavPeaks(bytes, columns) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (bytes.length < 12 || text(0) !== 'RIFF' || text(8) !== 'WAVE') return null;
  let channels = 0;
  let bits = 0;
  let data = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4, true);
    if (text(at) === 'fmt ' && size >= 16) {
      channels = view.getUint16(at + 10, true);
      bits = view.getUint16(at + 22, true);
    } else if (text(at) === 'data') {
      data = [at + 8, Math.min(size, bytes.length - at - 8)];
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (!data || channels === 0 || bits === 0) return null;
  const width = Math.ceil(bits / 8);
  const frames = Math.floor(data[1] / (width * channels));
  const sample = (at) => {
    if (width === 1) return (bytes[at] - 128) / 128;
    // The top two bytes of a little-endian sample tell its level well enough for a picture.
    return view.getInt16(at + width - 2, true) / 32768;
  };
  const low = new Float32Array(columns);
  const high = new Float32Array(columns);
  for (let c = 0; c < columns; ++c) {
    const from = Math.floor((c * frames) / columns);
    const to = Math.max(from + 1, Math.floor(((c + 1) * frames) / columns));
    let lo = 0;
    let hi = 0;
    // At most a few hundred samples a column: a long record is drawn from a sample of them.
    const step = Math.max(1, Math.floor((to - from) / 256));
    for (let f = from; f < to && f < frames; f += step) {
      for (let ch = 0; ch < channels; ++ch) {
        const v = sample(data[0] + (f * channels + ch) * width);
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    }
    low[c] = lo;
    high[c] = hi;
  }
  return {low, high};
}

// The output a temporary is for: ".NAME.druvisk-XXXXXX" in NAME's folder.
function finalName(temporary) {
  return temporary.replace(/(^|\/)\.([^/]*)\.druvisk-[^/]*$/, '$1$2');
}

async function runTool(args, inputs, keep, plan, job) {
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
  // An output is whole once the tool renames its temporary to the output's name.
  const rename = FS.rename;
  FS.rename = function(from, to) {
    rename.call(FS, from, to);
    const path = FS.getPath(FS.lookupPath(to).node);
    if (!path.startsWith(OUT + '/')) return;
    // The file's own bytes, not a copy: the file is removed at once.
    const node = FS.lookupPath(path).node;
    const bytes = node.contents.subarray(0, node.usedBytes);
    const name = path.slice(OUT.length + 1);
    const message = {type: 'output', name, size: bytes.length};
    if (keep) {
      message.blob = new Blob([bytes]);
      message.crc = crc32(bytes);  // for a zip of the outputs
    }
    if (name.toLowerCase().endsWith('.wav')) message.peaks = wavPeaks(bytes, 240);
    FS.unlink(path);
    post(message);
  };
  // An output in work gets the room the listing plans for it at its first write: grown a little
  // at a time as it is written, its file would leave copies of itself behind for the collector
  // many times its size.
  const MEMFS = FS.filesystems.MEMFS;
  const write = FS.write;
  FS.write = function(stream) {
    const node = stream.node;
    if (!node.planned && stream.path && stream.path.startsWith(OUT + '/')) {
      node.planned = true;
      const planned = plan[finalName(stream.path.slice(OUT.length + 1))];
      if (planned) MEMFS.expandFileStorage(node, planned);
    }
    const written = write.apply(FS, arguments);
    const now = performance.now();
    if (stream.path && stream.path.startsWith(OUT) && now - lastProgress > 200) {
      lastProgress = now;
      post({type: 'progress', name: finalName(stream.path.slice(OUT.length + 1)), bytes: node.usedBytes});
    }
    return written;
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
  post({type: 'memory', bytes: module.HEAPU8.length});
  return status;
}

self.onmessage = async (event) => {
  const {job, args, inputs, keep, plan} = event.data;
  try {
    const status = await runTool(args, inputs, keep, plan || {}, job);
    self.postMessage({job, type: 'done', status});
  } catch (e) {
    self.postMessage({job, type: 'done', status: 1, error: String(e && e.stack || e)});
  }
};
