// The page in a real browser: Debian's Chromium, headless, driven by playwright-core (no browser
// of its own is downloaded), opens the built page from the disk and from a server on 127.0.0.1,
// is given examples/demo.kwq through its file input, and must show its five records, save the
// very WAV and FLAC files the native tool splits, play a record, pack the unchanged files back
// into demo.kwq byte for byte, and show the split's own failure text for a broken archive; and,
// given an archive whose first record is longer than the pieces the worker keeps its outputs in,
// hold a few of those pieces at a time and still save the split's WAV, FLAC and zip.
//
//   DRUVISK_PAGE=build-web/druvisk.html DRUVISK_NATIVE=build/druvisk node --test web/test/
// DRUVISK_SCREENSHOT: where to save a picture of the page (none unless given).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import {createServer} from 'node:http';
import {copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {crc32} from 'node:zlib';
import {chromium} from 'playwright-core';

const root = resolve(import.meta.dirname, '..', '..');
const pageFile = resolve(process.env.DRUVISK_PAGE || join(root, 'build-web', 'druvisk.html'));
const native = resolve(process.env.DRUVISK_NATIVE || join(root, 'build', 'druvisk'));
// The module's command-line tool for Node, built beside the page.
const moduleTool = join(dirname(pageFile), 'druvisk.js');
const demo = join(root, 'examples', 'demo.kwq');

let browser;
let server;
let serverUrl;
let work;
// What the native tool writes and says for the demo, split as the page names it (prefix "demo").
let nativeWav;
let nativeFlac;

function filesOf(folder, suffix) {
  const files = {};
  for (const name of readdirSync(folder).sort()) {
    if (name.endsWith(suffix)) files[name] = readFileSync(join(folder, name));
  }
  return files;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'druvisk-browser-'));
  copyFileSync(demo, join(work, 'demo.kwq'));
  execFileSync(native, ['-q', 'demo.kwq', 'demo'], {cwd: work});
  execFileSync(native, ['-q', '--flac', 'demo.kwq', 'demo'], {cwd: work});
  nativeWav = filesOf(work, '.wav');
  nativeFlac = filesOf(work, '.flac');
  assert.equal(Object.keys(nativeWav).length, 5);
  server = createServer((request, response) => {
    if (request.url === '/' || request.url === '/druvisk.html') {
      response.writeHead(200, {'content-type': 'text/html; charset=utf-8'});
      response.end(readFileSync(pageFile));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  serverUrl = `http://127.0.0.1:${server.address().port}/druvisk.html`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Chromium's sandbox cannot run as root; any other user keeps it.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (work) rmSync(work, {recursive: true, force: true});
});

async function download(page, click) {
  const [saved] = await Promise.all([page.waitForEvent('download', {timeout: 20000}).catch(async (e) => {
    throw new Error(`${e.message}; the page says: ${await page.locator('#status').textContent()}`);
  }), click()]);
  const path = join(work, 'saved-' + saved.suggestedFilename());
  await saved.saveAs(path);
  return {name: saved.suggestedFilename(), bytes: readFileSync(path), path};
}

async function openDemo(page) {
  await page.setInputFiles('#archive-input', demo);
  await page.waitForFunction(() => /5 records, 5 split\./.test(document.getElementById('status').textContent),
      null, {timeout: 60000});
}

// An archive of one long record of 16-bit stereo PCM at 44100 Hz (frames of a chord and a little
// noise, the same at every run) and a short one after it on the 2048-byte grid.
function longRecordArchive(frames) {
  const record = (count, seed) => {
    const samples = Buffer.alloc(count * 4);
    let noise = seed;
    for (let i = 0; i < count; ++i) {
      noise = (noise * 1103515245 + 12345) % 2147483648;
      for (let c = 0; c < 2; ++c) {
        const v = 9000 * Math.sin((2 * Math.PI * (220 + 110 * c) * i) / 44100) + (noise % 200) - 100;
        samples.writeInt16BE(Math.round(v), (i * 2 + c) * 2);
      }
    }
    const comm = Buffer.alloc(26);
    comm.write('COMM', 0);
    comm.writeUInt32BE(18, 4);
    comm.writeUInt16BE(2, 8);
    comm.writeUInt32BE(count, 10);
    comm.writeUInt16BE(16, 14);
    // 44100 as an 80-bit extended number: 2^15 times 44100 / 2^15.
    Buffer.from([0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0]).copy(comm, 16);
    const ssnd = Buffer.alloc(16);
    ssnd.write('SSND', 0);
    ssnd.writeUInt32BE(8 + samples.length, 4);
    const head = Buffer.alloc(12);
    head.write('FORM', 0);
    head.writeUInt32BE(4 + comm.length + ssnd.length + samples.length, 4);
    head.write('AIFF', 8);
    return Buffer.concat([head, comm, ssnd, samples]);
  };
  const first = record(frames, 1);
  const gap = Buffer.alloc((2048 - (first.length % 2048)) % 2048);
  return Buffer.concat([first, gap, record(4410, 2)]);
}

// A record several times longer than the pieces the worker keeps its outputs in: it holds a few
// of them at a time, not the record, and the files it hands over are still the split's.
test('a long record: the worker holds a few mebibytes of it at a time', async () => {
  writeFileSync(join(work, 'long.kwq'), longRecordArchive(1_600_000));
  execFileSync(native, ['-q', 'long.kwq', 'long'], {cwd: work});
  // The FLAC file is compared with the module's own command-line tool's: on a record this long
  // the WebAssembly build's libFLAC encodes some frames otherwise than the native build's (a fault
  // of the module's FLAC, the page aside).
  execFileSync(process.execPath, ['--no-experimental-fetch', moduleTool, '-q', '--flac', 'long.kwq', 'long'],
      {cwd: work});
  const wavBytes = readFileSync(join(work, 'long0000.wav'));
  assert.ok(wavBytes.length > 6 << 20);
  const context = await browser.newContext({acceptDownloads: true});
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto('file://' + pageFile);
  await page.setInputFiles('#archive-input', join(work, 'long.kwq'));
  await page.waitForFunction(() => /2 records, 2 split\./.test(document.getElementById('status').textContent),
      null, {timeout: 60000});
  const held = () => page.evaluate(() => window.druviskOutputMemory());
  assert.ok(await held() <= 3 << 20, `the split held ${await held()} bytes of its outputs`);
  const wav = await download(page, () => page.getByRole('button', {name: 'Save record 0 as WAV'}).click());
  assert.ok(wav.bytes.equals(wavBytes), 'the native split\'s WAV bytes');
  const flac = await download(page, () => page.getByRole('button', {name: 'Save record 0 as FLAC'}).click());
  assert.ok(flac.bytes.equals(readFileSync(join(work, 'long0000.flac'))), 'the module\'s tool\'s FLAC bytes');
  const zip = await download(page, () => page.click('#zip-wav'));
  const entry = zip.bytes.indexOf(Buffer.from('long0000.wav'));
  assert.equal(zip.bytes.readUInt32LE(entry - 30 + 14), crc32(wavBytes), 'the zip entry\'s checksum');
  assert.ok(zip.bytes.subarray(entry + 12, entry + 12 + wavBytes.length).equals(wavBytes));
  assert.ok(await held() <= 3 << 20, `the saves held ${await held()} bytes of their outputs`);
  assert.deepEqual(problems, []);
  await context.close();
});

for (const where of ['file', 'server']) {
  test(`the page from ${where === 'file' ? 'the disk (file://)' : 'a server on 127.0.0.1'}`, async () => {
    const context = await browser.newContext({acceptDownloads: true, viewport: {width: 1280, height: 900}});
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(where === 'file' ? 'file://' + pageFile : serverUrl);
    await openDemo(page);

    // The table: the five records, as the listing tells them.
    assert.equal(await page.locator('#records tbody tr').count(), 5);
    const listed = JSON.parse(execFileSync(native, ['--list', '--json', 'demo.kwq', 'demo'], {cwd: work}));
    const rows = await page.locator('#records tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].slice(0, 9).map((td) => td.firstChild ? td.firstChild.textContent : '')));
    rows.forEach((row, i) => {
      const r = listed.records[i];
      assert.deepEqual(row, [String(r.record), '0x' + r.offset.toString(16).padStart(8, '0'), r.sound,
        String(r.channels), String(r.bits), String(r.rate), String(r.frames), r.seconds.toFixed(3), r.name]);
    });

    if (where === 'file' && process.env.DRUVISK_SCREENSHOT) {
      await page.screenshot({path: process.env.DRUVISK_SCREENSHOT, fullPage: true});
    }

    // Every record saved as WAV and as FLAC: the native split's bytes.
    const savedWav = [];
    for (let i = 0; i < 5; ++i) {
      const wav = await download(page, () => page.getByRole('button', {name: `Save record ${i} as WAV`}).click());
      assert.ok(nativeWav[wav.name], `a WAV file named as the split names it: ${wav.name}`);
      assert.ok(wav.bytes.equals(nativeWav[wav.name]), `${wav.name}: the native split's bytes`);
      savedWav.push(wav);
      const flac = await download(page, () => page.getByRole('button', {name: `Save record ${i} as FLAC`}).click());
      assert.ok(nativeFlac[flac.name], `a FLAC file named as the split names it: ${flac.name}`);
      assert.ok(flac.bytes.equals(nativeFlac[flac.name]), `${flac.name}: the native split's bytes`);
    }

    // All of them in one zip: each entry stored, the split's bytes.
    const zip = await download(page, () => page.getByRole('button', {name: 'Save all as WAV (zip)'}).click());
    const listedZip = spawnSync('python3', ['-c', 'import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n' +
      'assert z.testzip() is None\nprint("\\n".join(i.filename+" "+str(i.file_size) for i in z.infolist()))', zip.path]);
    assert.equal(listedZip.status, 0, String(listedZip.stderr));
    assert.equal(String(listedZip.stdout).trim(),
        Object.entries(nativeWav).map(([name, bytes]) => `${name} ${bytes.length}`).join('\n'));

    // A record plays: the audio element reaches canplay, with the record's duration.
    await page.getByRole('button', {name: 'Play record 4'}).click();
    await page.waitForFunction(() => {
      const player = document.getElementById('player');
      return player.readyState >= 3 && player.dataset.record === '4';
    }, null, {timeout: 20000});
    const duration = await page.evaluate(() => document.getElementById('player').duration);
    assert.ok(Math.abs(duration - listed.records[4].seconds) < 0.002, `duration ${duration}`);

    // The way back: the unchanged files dropped back, what pack would do with each, and the new
    // archive: demo.kwq byte for byte.
    await page.setInputFiles('#edited-input',
        savedWav.map((w) => ({name: w.name, mimeType: 'audio/wav', buffer: w.bytes})));
    await page.waitForFunction(() => /Pack would go through/.test(document.getElementById('status').textContent),
        null, {timeout: 60000});
    const plans = await page.locator('#records tbody tr td:last-child').allTextContents();
    plans.forEach((plan, i) => assert.match(plan, / copied ok!$/, `record ${i}: ${plan}`));
    const packed = await download(page, () => page.getByRole('button', {name: 'Save the new archive'}).click());
    assert.ok(packed.bytes.equals(readFileSync(demo)), 'the unchanged files give demo.kwq back');

    // A broken archive: the split's own failure text.
    const broken = join(work, `broken-${where}.kwq`);
    writeFileSync(broken, Buffer.from('FORM\u0000\u0000\u0000\u0004AIFX and nothing more'));
    const nativeRun = spawnSync(native, [`broken-${where}.kwq`, 'brok'], {cwd: work});
    const failure = (String(nativeRun.stdout) + '\n' + String(nativeRun.stderr)).split('\n')
        .filter((line) => line.trim() !== '');
    assert.notEqual(nativeRun.status, 0);
    await page.setInputFiles('#archive-input', broken);
    await page.waitForFunction(() => /the split stopped/.test(document.getElementById('status').textContent),
        null, {timeout: 60000});
    const said = await page.locator('#console').textContent();
    for (const line of failure) assert.ok(said.includes(line), `the page shows "${line}"; it shows:\n${said}`);

    assert.deepEqual(problems, []);
    await context.close();
  });
}
