#!/usr/bin/env node
// Times a conversion of a 32 MiB source by tamso-convert (native, on tmpfs)
// against the WebAssembly module, in node and in headless chromium, in
// interleaved rounds; prints the medians and the module's ratios to native.
// The source is bench/compare's (its generator, its seed).
//   bench/web.mjs [ROUNDS]          # after script/build; default 7 rounds
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

const root = join(import.meta.dirname, '..');
process.env.TAMSO_SITE ??= join(root, 'build/web');
process.env.TAMSO_CONVERT ??= join(root, 'build/bin/tamso-convert');
const { launchChromium, openPage, serveSite } = await import('../tests/web/harness.mjs');
const { loadTamso } = await import(join(process.env.TAMSO_SITE, 'tamso.js'));

const rounds = Number(process.argv[2] ?? 7);
const size = 32 << 20;
const work = mkdtempSync('/dev/shm/tamso-web-bench-');
const source = join(work, 'source.kvb');
const made = spawnSync('python3', ['-c', `import runpy; runpy.run_path(${JSON.stringify(join(root, 'bench/compare'))})` +
  `['generate_source'](${JSON.stringify(source)}, ${size})`], { stdio: 'inherit' });
if (made.status !== 0) throw new Error('cannot generate the source');
const bytes = new Uint8Array(readFileSync(source));
const digest = (chunks) => chunks.reduce((hash, chunk) => hash.update(chunk), createHash('sha256')).digest('hex');

function native() {
  const output = join(work, 'source.s');
  const start = performance.now();
  const run = spawnSync(process.env.TAMSO_CONVERT, ['-q', '-o', output, source]);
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
  for (const [name, run] of [['native', native], ['node', inNode], ['chromium', inChromium]]) {
    const { seconds, hash } = await run();
    times[name].push(seconds);
    hashes.add(hash);
  }
}
// The page itself, as a user meets it: the 32 MiB file opened through its
// file input, then converted; the longest task on its main thread in each
// (Chromium reports every task over 50 ms as a long task).
async function thePage() {
  const { page: user } = await openPage(chromium.browser, server.origin);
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
  await (await user.$('#open')).uploadFile(source);
  await user.waitForFunction(() => !document.querySelector('#convert').disabled, { timeout: 600_000 });
  const opened = (performance.now() - openStart) / 1000;
  await user.evaluate(() => { window.benchPhase = 'convert'; });
  const convertStart = performance.now();
  await user.click('#convert');
  await user.waitForFunction(() => ['convert done.', 'convert result is invalid.'].includes(document.querySelector('#status').textContent),
                             { timeout: 600_000 });
  const converted = (performance.now() - convertStart) / 1000;
  const longest = await user.evaluate(() => window.benchLongest);
  await user.close();
  return { opened, converted, longest };
}
const pageRun = await thePage();

await chromium.close();
await server.stop();
rmSync(work, { recursive: true, force: true });
if (hashes.size !== 1) throw new Error('the conversions gave different bytes');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`32 MiB source, ${rounds} interleaved rounds, the same bytes from each (median, min-max):`);
for (const [name, values] of Object.entries(times)) {
  const ratio = name === 'native' ? '' : `  ${(median(values) / median(times.native)).toFixed(2)} x native`;
  console.log(`  ${name.padEnd(9)} ${median(values).toFixed(3)} s  (${Math.min(...values).toFixed(3)}-${Math.max(...values).toFixed(3)})${ratio}`);
}
const longTask = (ms) => (ms > 0 ? `${ms.toFixed(0)} ms` : 'none over 50 ms');
console.log(`the page: open ${pageRun.opened.toFixed(2)} s (longest main-thread task ${longTask(pageRun.longest.open)}), ` +
            `convert ${pageRun.converted.toFixed(2)} s (longest main-thread task ${longTask(pageRun.longest.convert)})`);
