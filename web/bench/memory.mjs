// The page's memory while it opens an archive (a benchmark, not a test): Debian's Chromium,
// headless, opens the built page from the disk and is given the archive; every 100 ms the
// proportional set size (PSS) of all of the browser's processes is summed, and how long the main
// thread takes to answer is noted (the page must not freeze while the worker splits). Prints the
// browser's PSS before and at its peak (all of it, and by kind of process), the module's memory
// after the split, the most the worker held of its outputs at once, the longest answer, and the
// progress texts seen.
//
//   node web/bench/memory.mjs BUILD/druvisk.html ARCHIVE
import {mkdtempSync, readFileSync, readdirSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, resolve} from 'node:path';
import {chromium} from 'playwright-core';

const [pageFile, archive] = process.argv.slice(2).map((p) => resolve(p));
const profile = mkdtempSync(join(tmpdir(), 'druvisk-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});

// The peak of each kind of process's sum (--type=renderer, ..., the browser's own without one), and
// each kind's PSS at the last look.
const peaks = {};
let kinds = {};
function browserPss() {
  kinds = {};
  let kib = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(profile)) continue;
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const kind = (/--type=([a-z-]+)/.exec(cmdline) || [null, 'browser'])[1];
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const own = Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
      kib += own;
      kinds[kind] = (kinds[kind] || 0) + own / 1024;
    } catch (e) {
      // a process that ended meanwhile
    }
  }
  for (const [kind, mib] of Object.entries(kinds)) peaks[kind] = Math.max(peaks[kind] || 0, mib);
  return kib / 1024;
}

const page = context.pages()[0] || await context.newPage();
await page.goto('file://' + pageFile);
await page.waitForTimeout(500);
const before = browserPss();
const kindsBefore = kinds;
let peak = before;
let slowest = 0;
const progress = new Set();
const started = Date.now();
await page.setInputFiles('#archive-input', archive);
for (;;) {
  const asked = Date.now();
  const [status, shown] = await page.evaluate(() => [document.getElementById('status').textContent,
    [...document.querySelectorAll('.progress')].map((p) => p.textContent).filter(Boolean).join(' ')]);
  slowest = Math.max(slowest, Date.now() - asked);
  if (shown) progress.add(shown);
  peak = Math.max(peak, browserPss());
  if (/ split[.;]/.test(status)) {
    console.log(status);
    break;
  }
  await new Promise((done) => setTimeout(done, 100));
}
const seconds = (Date.now() - started) / 1000;
const [module, outputs] = await page.evaluate(() =>
  [window.druviskModuleMemory(), window.druviskOutputMemory()]);
console.log(`opened and split in ${seconds.toFixed(1)} s`);
console.log(`browser PSS: ${before.toFixed(0)} MiB before, ${peak.toFixed(0)} MiB at the peak`);
console.log(`peaks by process (before): ${Object.entries(peaks).map(([k, v]) =>
  `${k} ${v.toFixed(0)} MiB (${(kindsBefore[k] || 0).toFixed(0)})`).join(', ')}`);
console.log(`module memory after the split: ${(module / 1048576).toFixed(0)} MiB; ` +
  `the worker held at most ${(outputs / 1048576).toFixed(0)} MiB of the outputs at once`);
console.log(`the page answered within ${slowest} ms at the slowest`);
console.log(`progress seen: ${[...progress].slice(0, 8).join(' | ')}`);
await context.close();
rmSync(profile, {recursive: true, force: true});
