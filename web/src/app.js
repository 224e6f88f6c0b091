// The page: the tool's own commands run in a Web Worker (worker.js, with the module), and what
// they print and write is shown and saved here. The table is the tool's --list --json; the
// waveforms come from its split of the whole archive; a record's WAV or FLAC file, to play or to
// save, from its split of that record alone, when asked for, so that the page holds about one
// record's samples at a time, not the archive's; the new archive from its --pack, whose --list
// says beforehand what it would do with each file.
/* global makeZip, DRUVISK_WORKER_SOURCE */
'use strict';

const $ = (id) => document.getElementById(id);

const worker = new Worker(URL.createObjectURL(
    new Blob([DRUVISK_WORKER_SOURCE], {type: 'text/javascript'})));
let nextJob = 1;
const jobs = new Map();
let busy = Promise.resolve();
// The module's memory at the end of the last run, and the most the worker has held of the
// outputs at once, for the curious (and the benchmark and the test).
let lastModuleMemory = 0;
let outputMemory = 0;
window.druviskModuleMemory = () => lastModuleMemory;
window.druviskOutputMemory = () => outputMemory;

// Runs the tool with these arguments on these inputs ([{name, data: File or Blob}]); handlers
// get its outputs and progress as they come. One run at a time: the worker has one thread.
function runTool(args, inputs, handlers = {}) {
  const keep = Boolean(handlers.keep);
  const run = busy.then(() => new Promise((resolve) => {
    const job = nextJob++;
    const said = [];
    jobs.set(job, (message) => {
      if (message.type === 'console') {
        said.push(message);
        if (!handlers.quiet) showConsole(message);
      } else if (message.type === 'output') {
        if (handlers.output) handlers.output(message);
      } else if (message.type === 'memory') {
        lastModuleMemory = message.bytes;
        outputMemory = message.outputs;
      } else if (message.type === 'progress') {
        if (handlers.progress) handlers.progress(message);
      } else if (message.type === 'done') {
        jobs.delete(job);
        if (message.error) showConsole({stream: 'err', text: message.error});
        showNow();
        resolve({status: message.status, said});
      }
    });
    worker.postMessage({job, args, inputs, keep});
  }));
  busy = run.catch(() => {});
  return run;
}

worker.onmessage = (event) => {
  const handler = jobs.get(event.data.job);
  if (handler) handler(event.data);
};

// What the runs show as they go (the console's lines, the waveforms) is put on the page a few
// times a second, not at each message: each line scrolled into view, or each waveform sized to
// its place, would lay the page out again, and an archive of thousands of short records gives
// thousands of messages, each laying out thousands of rows.
const linesToShow = [];
const wavesToDraw = [];
let showing = null;
function showSoon() {
  if (showing === null) showing = setTimeout(showNow, 100);
}

function showNow() {
  clearTimeout(showing);
  showing = null;
  drawWaves(wavesToDraw.splice(0));
  if (linesToShow.length === 0) return;
  const lines = document.createDocumentFragment();
  for (const message of linesToShow.splice(0)) {
    const line = document.createElement('span');
    line.className = message.stream;
    line.textContent = message.text + '\n';
    lines.append(line);
  }
  $('console').append(lines);
  $('console').scrollTop = $('console').scrollHeight;
}

function showConsole(message) {
  linesToShow.push(message);
  showSoon();
}

function setStatus(text) {
  $('status').textContent = text;
}

// What the page knows of the open archive.
const state = {archive: null, records: [], edited: new Map()};
let prefixWritten = false;

function namingArgs() {
  if ($('naming-template').checked) return {before: ['--name=' + $('template').value], after: []};
  return {before: [], after: [$('prefix').value || 'trac']};
}

function stem(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// Chromium drops a download that starts while the one before is still being set up: each waits
// for the one before to have had a second.
let downloads = Promise.resolve();
function saveBlob(blob, name) {
  downloads = downloads.then(() => {
    startDownload(blob, name);
    return new Promise((done) => setTimeout(done, 1000));
  });
}

function startDownload(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name.replace(/\//g, '_');
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

function archiveInputs(extra = []) {
  return [{name: state.archive.name, data: state.archive}, ...extra];
}

function cell(row, label, content, className) {
  const td = document.createElement('td');
  td.dataset.label = label;
  if (className) td.className = className;
  if (content instanceof Node) td.append(content);
  else td.textContent = content;
  row.append(td);
  return td;
}

function button(text, label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}

// Draws the records' waveforms ([{canvas, peaks}]): every canvas is measured first, then all are
// drawn, so that the page is laid out once for all of them, not once for each.
function drawWaves(waves) {
  if (waves.length === 0) return;
  const ratio = window.devicePixelRatio || 1;
  const colour = getComputedStyle(document.documentElement).getPropertyValue('--wave') || '#0b5cad';
  const sizes = waves.map(({canvas}) => [canvas.clientWidth || 192, canvas.clientHeight || 40]);
  waves.forEach(({canvas, peaks}, i) => {
    const [width, height] = sizes[i];
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const g = canvas.getContext('2d');
    g.scale(ratio, ratio);
    g.clearRect(0, 0, width, height);
    g.fillStyle = colour;
    const middle = height / 2;
    const columns = peaks.low.length;
    for (let c = 0; c < columns; ++c) {
      const x = (c * width) / columns;
      const top = middle - peaks.high[c] * middle;
      const bottom = middle - peaks.low[c] * middle;
      g.fillRect(x, top, Math.max(1, width / columns), Math.max(1, bottom - top));
    }
  });
}

function renderTable() {
  const body = $('records').tBodies[0];
  body.textContent = '';
  for (const r of state.records) {
    const row = document.createElement('tr');
    row.id = 'record-' + r.record;
    cell(row, 'Record', String(r.record), 'number');
    cell(row, 'Offset', '0x' + r.offset.toString(16).padStart(8, '0'), 'number');
    cell(row, 'Sound', r.sound);
    cell(row, 'Channels', String(r.channels), 'number');
    cell(row, 'Bits', String(r.bits), 'number');
    cell(row, 'Rate', String(r.rate), 'number');
    cell(row, 'Frames', String(r.frames), 'number');
    cell(row, 'Seconds', r.seconds === null ? '-' : r.seconds.toFixed(3), 'number');
    const nameCell = cell(row, 'Name', r.name);
    r.notes = document.createElement('div');
    r.notes.className = 'warning';
    nameCell.append(r.notes);
    for (const w of r.warnings) r.notes.append(w, document.createElement('br'));
    const canvas = document.createElement('canvas');
    canvas.className = 'wave';
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `Waveform of record ${r.record}`);
    r.canvas = canvas;
    r.progress = document.createElement('div');
    r.progress.className = 'progress';
    const waveCell = cell(row, 'Waveform', canvas);
    waveCell.append(r.progress);
    const actions = document.createElement('div');
    actions.className = 'row-actions';
    r.play = button('Play', `Play record ${r.record}`, () => play(r));
    r.saveWav = button('WAV', `Save record ${r.record} as WAV`, () => saveRecord(r, false));
    r.saveFlac = button('FLAC', `Save record ${r.record} as FLAC`, () => saveRecord(r, true));
    for (const b of [r.play, r.saveWav, r.saveFlac]) b.disabled = true;
    actions.append(r.play, r.saveWav, r.saveFlac);
    cell(row, 'Actions', actions);
    r.packCell = cell(row, 'Pack', r.edited ? r.edited.name : '-');
    body.append(row);
  }
  drawWaves(state.records.filter((r) => r.peaks).map((r) => ({canvas: r.canvas, peaks: r.peaks})));
}

function recordOfOutput(name) {
  return state.records.find((r) => r.name === name || stem(r.name) === stem(name));
}

// Warnings of the tool that name a record go with its row too.
function noteWarnings(said) {
  for (const m of said) {
    if (m.stream !== 'err') continue;
    const found = /record (\d+)/.exec(m.text);
    const r = found && state.records.find((x) => x.record === Number(found[1]));
    if (r && !r.warnings.includes(m.text)) {
      r.warnings.push(m.text);
      if (r.notes) r.notes.append(m.text, document.createElement('br'));
    }
  }
}

async function openArchive(file) {
  state.archive = file;
  state.records = [];
  state.edited = new Map();
  showNow();
  $('console').textContent = '';
  // The prefix follows the archive's name until the user writes one.
  if (!prefixWritten) $('prefix').value = stem(file.name).slice(0, 4) || 'trac';
  $('new-name').value = stem(file.name) + '-new.kwq';
  await listAndSplit();
}

async function listAndSplit() {
  const file = state.archive;
  const naming = namingArgs();
  setStatus(`Reading ${file.name}…`);
  const listed = await runTool(['--list', '--json', ...naming.before, file.name, ...naming.after],
      archiveInputs(), {quiet: true});
  let listing = {records: []};
  try {
    listing = JSON.parse(listed.said.filter((m) => m.stream === 'out').map((m) => m.text).join('\n'));
  } catch (e) {
    // no listing: the tool's own words on the console say why
  }
  state.records = listing.records.map((r) => Object.assign(r, {warnings: []}));
  renderTable();
  setStatus(`${file.name}: ${state.records.length} records; splitting…`);
  const split = await runTool(['-C', '/out', ...naming.before, file.name, ...naming.after],
      archiveInputs(), {
        output(message) {
          const r = recordOfOutput(message.name);
          if (!r) return;
          r.split = true;
          r.peaks = message.peaks;
          r.progress.textContent = '';
          if (r.peaks) {
            wavesToDraw.push({canvas: r.canvas, peaks: r.peaks});
            showSoon();
          }
          for (const b of [r.play, r.saveWav, r.saveFlac]) b.disabled = false;
        },
        progress(message) {
          const r = recordOfOutput(message.name);
          if (r && r.wav_bytes) {
            r.progress.textContent = `${Math.min(100, Math.floor((100 * message.bytes) / r.wav_bytes))} %`;
          }
        },
      });
  noteWarnings(split.said);
  const written = state.records.filter((r) => r.split).length;
  setStatus(`${file.name}: ${state.records.length} records, ${written} split` +
      (split.status === 0 ? '.' : `; the split stopped (status ${split.status}): see what the tool said.`));
  $('zip-wav').disabled = $('zip-flac').disabled = written === 0;
  $('pack').disabled = state.edited.size === 0;
  if (state.edited.size > 0) await planPack();
}

// The split's outputs for a range of records (#n:m), or all of them, as Blobs.
async function splitOutputs(flac, range) {
  const naming = namingArgs();
  const outputs = [];
  const args = ['-C', '/out', ...(flac ? ['--flac'] : []), ...naming.before, state.archive.name,
    ...naming.after];
  if (range) args.push(range);
  const run = await runTool(args, archiveInputs(), {keep: true, output: (m) => outputs.push(m)});
  return {outputs, status: run.status};
}

async function recordFile(r, flac) {
  const {outputs} = await splitOutputs(flac, `#${r.record}:1`);
  if (outputs.length === 0) setStatus(`Record ${r.record} gave no file: see what the tool said.`);
  return outputs[0];
}

const player = $('player');
async function play(r) {
  if (player.dataset.record !== String(r.record)) {
    const wav = await recordFile(r, false);
    if (!wav) return;
    if (player.src) URL.revokeObjectURL(player.src);
    player.src = URL.createObjectURL(wav.blob);
    player.dataset.record = String(r.record);
  }
  player.play().catch((e) => setStatus(`Record ${r.record} cannot be played here: ${e.message}`));
}

async function saveRecord(r, flac) {
  if (flac) setStatus(`Encoding record ${r.record} as FLAC…`);
  const file = await recordFile(r, flac);
  if (!file) return;
  saveBlob(file.blob, file.name);
  setStatus(`Saved ${file.name}.`);
}

async function saveZip(flac) {
  setStatus(flac ? 'Encoding every record as FLAC…' : 'Splitting every record…');
  const files = (await splitOutputs(flac, null)).outputs;
  const entries = files.map((f) => ({name: f.name, blob: f.blob, size: f.size, crc: f.crc}));
  const name = stem(state.archive.name) + (flac ? '-flac.zip' : '-wav.zip');
  saveBlob(makeZip(entries), name);
  setStatus(`Saved ${name}, ${entries.length} files.`);
}

// The files pack is given: from the first edited record to the last, one a record in order, the
// edited file where there is one, else the record's own WAV file, split again for the purpose;
// pack copies every record outside that range from the archive as it stands.
async function packFiles() {
  const numbers = [...state.edited.keys()].sort((a, b) => a - b);
  const names = [];
  const inputs = [];
  if (numbers.length === 0) return {first: 0, names, inputs};
  const first = numbers[0];
  const last = numbers[numbers.length - 1];
  let originals = [];
  if (last - first + 1 > numbers.length) {
    originals = (await splitOutputs(false, `#${first}:${last - first + 1}`)).outputs;
  }
  for (const r of state.records.filter((x) => x.record >= first && x.record <= last)) {
    const edited = state.edited.get(r.record);
    const original = originals.find((o) => o.name === r.name);
    if (edited) {
      names.push(edited.name);
      inputs.push({name: edited.name, data: edited});
    } else if (original) {
      names.push(r.name);
      inputs.push({name: r.name, data: original.blob});
    }
  }
  return {first, names, inputs};
}

async function packArgs(list) {
  const {first, names, inputs} = await packFiles();
  const args = ['--pack=/out/' + ($('new-name').value || 'new.kwq'), '--base=' + state.archive.name];
  if (list) args.push('--list');
  return {args: [...args, '#' + first, ...names], inputs: archiveInputs(inputs)};
}

// What pack would do with each file, from its --list: the rest of each file's line.
async function planPack() {
  const {args, inputs} = await packArgs(true);
  const run = await runTool(args, inputs, {quiet: true});
  for (const r of state.records) {
    const edited = state.edited.get(r.record);
    const name = edited ? edited.name : r.name;
    const number = '#' + String(r.record).padStart(4, '0');
    const line = run.said.find((m) => m.stream === 'out' &&
        (m.text.includes(') ' + name + ' ... ') || m.text.includes(') ' + number + ' ... ')));
    const said = line ? line.text.slice(line.text.indexOf(' ... ') + 5) : '';
    const errors = run.said.filter((m) => m.stream === 'err' && m.text.includes(name));
    r.packCell.textContent = (edited ? edited.name + ': ' : '') +
        (said || (errors.length ? errors.map((m) => m.text).join(' ') : '-'));
  }
  setStatus(run.status === 0 ? 'Pack would go through: see each record\'s row.' :
      'Pack would fail: see each record\'s row and what the tool said.');
}

async function pack() {
  const {args, inputs} = await packArgs(false);
  let archive = null;
  setStatus('Packing…');
  const run = await runTool(args, inputs, {keep: true, output: (m) => { archive = m; }});
  if (run.status === 0 && archive) {
    saveBlob(archive.blob, archive.name);
    setStatus(`Saved ${archive.name}.`);
  } else {
    setStatus(`Pack failed (status ${run.status}): see what the tool said.`);
  }
}

async function addEdited(files) {
  for (const file of files) {
    const r = recordOfOutput(file.name);
    if (r) state.edited.set(r.record, file);
    else showConsole({stream: 'err', text: `${file.name}: no record of the archive has this name`});
  }
  $('pack').disabled = state.edited.size === 0;
  if (state.archive) await planPack();
}

function dropZone(zone, input, take) {
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    if (e.dataTransfer.files.length) take([...e.dataTransfer.files]);
  });
  input.addEventListener('change', () => {
    if (input.files.length) take([...input.files]);
  });
}

dropZone($('archive-drop'), $('archive-input'), (files) => openArchive(files[0]));
dropZone($('edited-drop'), $('edited-input'), addEdited);
$('prefix').addEventListener('input', () => { prefixWritten = true; });
$('rename').addEventListener('click', () => state.archive && listAndSplit());
$('zip-wav').addEventListener('click', () => saveZip(false));
$('zip-flac').addEventListener('click', () => saveZip(true));
$('pack').addEventListener('click', pack);
// A drop outside the zones opens nothing in the page's place.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());
