#!/usr/bin/env node
// Times a conversion of a 32 MiB source by tamso-convert (native, on tmpfs)
// against the WebAssembly module, in node and in headless chromium, in
// interleaved rounds; prints the medians and the module's ratios to native.
// The source is bench/compare's (its generator, its seed). Then the page
// converts it and a 96 MiB one as a user would, saving and downloading,
// and the peak memory of its processes is read from /proc (Linux).
//   bench/web.mjs [ROUNDS]          # after script/build; default 7 rounds
//   PAGE_ROUNDS=n                   # the page's rounds (default 3)
//   TAMSO_SITE=DIR                  # another build of the page (build/web)
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

const root = join(import.meta.dirname, '..');
process.env.TAMSO_SITE ??= join(root, 'build/web');
process.env.TAMSO_CONVERT ??= join(root, 'build/bin/tamso-convert');
const { launchChromium, openPage, serveSite } = await import('../tests/web/harness.mjs');
const { loadTamso } = await import(join(process.env.TAMSO_SITE, 'tamso.js'));

const rounds = Number(process.argv[2] ?? 7);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const size = 32 << 20;
const work = mkdtempSync('/dev/shm/tamso-web-bench-');
const source = join(work, 'source.kvb');
const made = spawnSync('python3', ['-c', `import runpy; runpy.run_path(${JSON.stringify(join(root, 'bench/compare'))})` +
  `['generate_source'](${JSON.stringify(source)}, ${size})`], { stdio: 'inherit' });
if (made.status !== 0) throw new Error('cannot generate the source');
const bytes = new Uint8Array(readFileSync(source));
const digest = (chunks) => chunks.reduce((hash, chunk) => hash.update(chunk), createHash('sha256')).digest('hex');

function native(from = source) {
  const output = from.replace(/\.kvb$/, '.s');
  const start = performance.now();
  const run = spawnSync(process.env.TAMSO_CONVERT, ['-q', '-o', output, from]);
  const seconds = (performance.now() - start) / 1000;
  if (run.status !== 0) throw new Error(run.stderr.toString());
  return { seconds, hash: digest([readFileSync(output)]) };
}

const tamso = await loadTamso();
function inNode() {
  const chunks = [];
  const start = performance.now();
  tamso.convert(bytes, '$10000', { onRecords: (chunk) => chunks.push(chunk) });
  return { seconds: (performance.now() - start) / 1000, hash: digest(chunks) };
}

const server = await serveSite({ '/bench-source.kvb': source });
const chromium = await launchChromium();
const { page } = await openPage(chromium.browser, server.origin);
await page.evaluate(async () => {
  const { loadTamso: load } = await import('/tamso.js');
  window.benchTamso = await load();
  window.benchSource = new Uint8Array(await (await fetch('/bench-source.kvb')).arrayBuffer());
});
async function inChromium() {
  const { seconds, hash } = await page.evaluate(async () => {
    const chunks = [];
    const start = performance.now();
    window.benchTamso.convert(window.benchSource, '$10000', { onRecords: (chunk) => chunks.push(chunk) });
    const seconds = (performance.now() - start) / 1000;
    const all = await new Blob(chunks).arrayBuffer();
    const hash = [...new Uint8Array(await crypto.subtle.digest('SHA-256', all))].map((b) => b.toString(16).padStart(2, '0')).join('');
    return { seconds, hash };
  });
  return { seconds, hash };
}

const times = { native: [], node: [], chromium: [] };
const hashes = new Set();
for (let round = 0; round < rounds; ++round) {
  for (const [name, run] of [['native', () => native()], ['node', inNode], ['chromium', inChromium]]) {
    const { seconds, hash } = await run();
    times[name].push(seconds);
    hashes.add(hash);
  }
}
// The page itself, as a user meets it, each time in a chromium of its own:
// the file opened through its file input, then converted; the longest task
// on its main thread in each (Chromium reports every task over 50 ms as a
// long task), and the peak memory (resident set) while it converts of the
// page's renderer process, which runs its worker too, and of the browser's
// own process. The ways the records go (`how`):
//   save      the browser's save dialog, answered with a file of the page's
//             private folder (headless chromium has no dialog);
//   download  no save dialog (as in Firefox and Safari): a download;
//   pieces    a download where the worker's spool cannot take the records
//             (the origin's quota made 1 MiB), so they go as Blobs.
// A page from before the spool downloads in every case.
function withPrivateFolderPicker() {
  window.benchPicked = 0;
  window.showSaveFilePicker = async () => {
    window.benchPicked += 1;
    return (await navigator.storage.getDirectory()).getFileHandle('bench.s', { create: true });
  };
}
function withoutSavePicker() {
  delete window.showSaveFilePicker;
}

const kib = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);
// Forgets a process's peak so far (Linux: 5 to clear_refs), so that the
// peak read after is the conversion's.
const forgetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

function sha256InPage(page) {
  return page.evaluate(async () => {
    const file = await (await (await navigator.storage.getDirectory()).getFileHandle('bench.s')).getFile();
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
    return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
  });
}

async function thePage(file, how) {
  const browser = await launchChromium();
  const session = await browser.browser.target().createCDPSession();
  const downloads = join(work, 'downloads');
  rmSync(downloads, { recursive: true, force: true });
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  let downloaded = false;
  const download = new Promise((resolve) => session.on('Browser.downloadProgress', ({ state }) => {
    if (state === 'completed') resolve((downloaded = true));
  }));
  const { page: user } = await openPage(browser.browser, server.origin, '/',
                                        { beforeScripts: how === 'save' ? withPrivateFolderPicker : withoutSavePicker });
  if (how === 'pieces') {
    await (await user.createCDPSession()).send('Storage.overrideQuotaForOrigin', { origin: server.origin, quotaSize: 1 << 20 });
  }
  await user.evaluate(() => {
    window.benchLongest = { open: 0, convert: 0 };
    window.benchPhase = 'open';
    new PerformanceObserver((list) => {
      for (const task of list.getEntries()) {
        window.benchLongest[window.benchPhase] = Math.max(window.benchLongest[window.benchPhase], task.duration);
      }
    }).observe({ type: 'longtask', buffered: false });
  });
  const openStart = performance.now();
  await (await user.$('#open')).uploadFile(file);
  await user.waitForFunction(() => !document.querySelector('#convert').disabled, { timeout: 600_000 });
  const opened = (performance.now() - openStart) / 1000;
  await user.evaluate(() => { window.benchPhase = 'convert'; });
  // What opening left behind, on the page's thread and in its worker, is not
  // the conversion's.
  await (await user.createCDPSession()).send('HeapProfiler.collectGarbage');
  for (const worker of user.workers()) await worker.client.send('HeapProfiler.collectGarbage');
  const processes = (await session.send('SystemInfo.getProcessInfo')).processInfo;
  // The page's renderer holds the text opened: the largest by far.
  const rss = (p) => kib(p.id, 'VmRSS');
  const [renderer] = processes.filter((p) => p.type === 'renderer').sort((x, y) => rss(y) - rss(x));
  const watched = { renderer, browser: processes.find((p) => p.type === 'browser') };
  for (const p of Object.values(watched)) forgetPeak(p.id);
  const before = Object.fromEntries(Object.entries(watched).map(([name, p]) => [name, kib(p.id, 'VmHWM')]));
  const convertStart = performance.now();
  await user.click('#convert');
  await user.waitForFunction(() => ['convert done.', 'convert result is invalid.'].includes(document.querySelector('#status').textContent),
                             { timeout: 600_000 });
  const saved = (await user.evaluate(() => window.benchPicked ?? 0)) > 0;
  if (!saved) await download;
  const converted = (performance.now() - convertStart) / 1000;
  const memory = Object.fromEntries(Object.entries(watched).map(([name, p]) => [name, { at: before[name], peak: kib(p.id, 'VmHWM') }]));
  const longest = await user.evaluate(() => window.benchLongest);
  const hash = saved ? await sha256InPage(user) : digest([readFileSync(join(downloads, readdirSync(downloads)[0]))]);
  await browser.close();
  return { how: saved ? 'save' : how, downloaded, opened, converted, longest, memory, hash };
}

// The memory a conversion takes grows with its output, or does not: a
// second, larger source shows which.
const largerSize = 96 << 20;
const larger = join(work, 'larger.kvb');
const madeLarger = spawnSync('python3', ['-c', `import runpy; runpy.run_path(${JSON.stringify(join(root, 'bench/compare'))})` +
  `['generate_source'](${JSON.stringify(larger)}, ${largerSize})`], { stdio: 'inherit' });
if (madeLarger.status !== 0) throw new Error('cannot generate the larger source');
const largerHash = native(larger).hash;
// Each way PAGE_ROUNDS times (default 3), interleaved; the medians.
const pageRounds = Number(process.env.PAGE_ROUNDS ?? 3);
const pageRuns = [];
for (const [file, mib, expected] of [[source, size >> 20, [...hashes][0]], [larger, largerSize >> 20, largerHash]]) {
  const runs = { save: [], download: [], pieces: [] };
  for (let round = 0; round < pageRounds; ++round) {
    for (const how of Object.keys(runs)) {
      const run = await thePage(file, how);
      if (run.hash !== expected) throw new Error(`the page's records of ${mib} MiB (${how}) differ from tamso-convert's`);
      runs[how].push(run);
    }
  }
  const outputMib = statSync(file.replace(/\.kvb$/, '.s')).size / 2 ** 20;
  for (const [how, list] of Object.entries(runs)) {
    const middle = (get) => median(list.map(get));
    pageRuns.push({
      mib, outputMib, asked: how, how: list[0].how,
      opened: middle((r) => r.opened), converted: middle((r) => r.converted),
      longest: { open: middle((r) => r.longest.open), convert: middle((r) => r.longest.convert) },
      memory: Object.fromEntries(['renderer', 'browser'].map((name) => [name, {
        peak: middle((r) => r.memory[name].peak), rise: middle((r) => r.memory[name].peak - r.memory[name].at),
      }])),
    });
  }
}

await chromium.close();
await server.stop();
rmSync(work, { recursive: true, force: true });
if (hashes.size !== 1) throw new Error('the conversions gave different bytes');

console.log(`32 MiB source, ${rounds} interleaved rounds, the same bytes from each (median, min-max):`);
for (const [name, values] of Object.entries(times)) {
  const ratio = name === 'native' ? '' : `  ${(median(values) / median(times.native)).toFixed(2)} x native`;
  console.log(`  ${name.padEnd(9)} ${median(values).toFixed(3)} s  (${Math.min(...values).toFixed(3)}-${Math.max(...values).toFixed(3)})${ratio}`);
}
const longTask = (ms) => (ms > 0 ? `${ms.toFixed(0)} ms` : 'none over 50 ms');
const mb = (kb) => `${(kb / 1024).toFixed(0)} MiB`;
console.log(`the page, ${pageRounds} rounds (medians; the records the same bytes as tamso-convert's in each):`);
const ways = { save: 'saved to a file chosen first', download: 'downloaded', pieces: 'downloaded, no room for a spool' };
for (const run of pageRuns) {
  console.log(`  ${run.mib} MiB source, ${run.outputMib.toFixed(0)} MiB of records, ${ways[run.asked]}` +
              `${run.how !== run.asked ? ' (the page downloaded)' : ''}: open ${run.opened.toFixed(2)} s ` +
              `(longest main-thread task ${longTask(run.longest.open)}), convert ${run.converted.toFixed(2)} s ` +
              `(longest main-thread task ${longTask(run.longest.convert)})`);
  const { renderer, browser } = run.memory;
  console.log(`    peak resident memory while converting: the page's renderer (with its worker) ${mb(renderer.peak)}, ` +
              `+${mb(renderer.rise)} on before; the browser ${mb(browser.peak)}, +${mb(browser.rise)}`);
}
