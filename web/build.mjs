// Makes the page one file: the style sheet, the scripts and the worker (the module built by
// emscripten, its WebAssembly inside it, followed by zip.js's checksum, peaks.js, output_file.js
// and worker.js) are put inside index.html, so that the page opens from the disk with no server
// and no network.
//
//   node web/build.mjs BUILD/druvisk-web.js BUILD/druvisk.html
import {readFileSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const [moduleFile, pageFile] = process.argv.slice(2);
if (!moduleFile || !pageFile) {
  console.error('usage: node web/build.mjs DRUVISK_WEB_JS OUTPUT_HTML');
  process.exit(2);
}
const source = join(dirname(fileURLToPath(import.meta.url)), 'src');
const read = (name) => readFileSync(join(source, name), 'utf8');

// Text inside a <script> element ends at the first "</script"; "<!--" changes how it is read.
const inScript = (js) => js.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '<\\!--');
const workerSource = [readFileSync(moduleFile, 'utf8'), read('zip.js'), read('peaks.js'),
  read('output_file.js'), read('worker.js')].join('\n');

let page = read('index.html');
const replace = (tag, text) => {
  if (!page.includes(tag)) throw new Error(`index.html has no ${tag}`);
  page = page.replace(tag, () => text);
};
replace('<link rel="stylesheet" href="style.css">', `<style>\n${read('style.css')}</style>`);
replace('<script src="zip.js"></script>', `<script>\n${inScript(read('zip.js'))}</script>`);
replace('<script src="app.js"></script>',
    `<script>\nconst DRUVISK_WORKER_SOURCE = ${inScript(JSON.stringify(workerSource))};\n</script>\n` +
    `<script>\n${inScript(read('app.js'))}</script>`);
writeFileSync(pageFile, page);
