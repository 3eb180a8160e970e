// What the page's tests share: the built site served on 127.0.0.1, Debian's
// chromium driven by puppeteer-core, tamso-convert run as a process, and a
// seeded generator of program texts.
//   TAMSO_SITE      the built site (build/web)
//   TAMSO_CONVERT   the tamso-convert binary
//   TAMSO_SEND      the tamso-send binary (for the sending's tests)
//   TAMSO_CHROMIUM  chromium (default /usr/bin/chromium)
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { after, before } from 'node:test';
import puppeteer from 'puppeteer-core';

export const site = process.env.TAMSO_SITE;
export const convertBinary = process.env.TAMSO_CONVERT;
const chromium = process.env.TAMSO_CHROMIUM ?? '/usr/bin/chromium';
if (!site || !convertBinary) throw new Error('TAMSO_SITE and TAMSO_CONVERT must name the site and tamso-convert');
if (!existsSync(join(site, 'index.html'))) throw new Error(`${site}/index.html: no page built there; script/build builds it`);

// A fault bound only: every wait is on something the test observes.
export const deadline = 120_000;

export function temporaryDirectory() {
  const dir = mkdtempSync(join(tmpdir(), 'tamso-web-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.wasm': 'application/wasm', '.svg': 'image/svg+xml',
};

// Serves the site on a free port of 127.0.0.1 and notes every request;
// `extra` maps more paths to files (a benchmark's input).
export async function serveSite(extra = {}) {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = extra[path] ?? join(site, path.endsWith('/') ? `${path}index.html` : path);
    let body;
    try {
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-cache' });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const stop = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return { origin, requests, stop };
}

// Debian's chromium, headless, in a fresh profile; nothing is downloaded.
export async function launchChromium() {
  const profile = temporaryDirectory();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${profile.dir}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, headless: false, args, protocolTimeout: deadline });
  const close = async () => {
    await browser.close();
    profile.remove();
  };
  return { browser, close };
}

// Opens the page (or `path` on the site) and keeps a list of every request
// it and its workers make and every policy violation it reports.
// `beforeScripts` (a function) runs in the page before any of its own.
export async function openPage(browser, origin, path = '/', { beforeScripts } = {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(deadline);
  const seen = { requests: [], violations: [], errors: [] };
  page.on('request', (request) => seen.requests.push(request.url()));
  page.on('pageerror', (error) => seen.errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') seen.errors.push(message.text());
  });
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      (window.tamsoViolations ??= []).push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (beforeScripts) await page.evaluateOnNewDocument(beforeScripts);
  await page.goto(`${origin}${path}`, { waitUntil: 'load' });
  return { page, seen };
}

export function base64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

export function fromBase64(text) {
  return new Uint8Array(Buffer.from(text, 'base64'));
}

// A browser without the File System Access API (Firefox, Safari): the page
// then offers its records as a download. For openPage's `beforeScripts`.
export function withoutSavePicker() {
  delete window.showSaveFilePicker;
}

// The names of the page's spools (its worker's files of records, in the
// origin's private folder), and a wait until it has none.
export function spoolNames(page) {
  return page.evaluate(async () => {
    const names = [];
    for await (const name of (await navigator.storage.getDirectory()).keys()) if (name.startsWith('records-')) names.push(name);
    return names;
  });
}
export async function waitForNoSpool(page) {
  await page.waitForFunction(async () => {
    for await (const name of (await navigator.storage.getDirectory()).keys()) if (name.startsWith('records-')) return false;
    return true;
  });
}

// tamso-convert as a user runs it.
export function runConvert(args, options = {}) {
  const run = spawnSync(convertBinary, args, { maxBuffer: 1 << 30, ...options });
  if (run.error) throw run.error;
  return { status: run.status, stdout: run.stdout, stderr: run.stderr.toString('latin1') };
}

// What tamso-send writes to a line for the image in `file` with `args`
// (send_capture.py runs it on a pseudo-terminal), as a latin1 string.
export function tamsoSendWrites(file, args = []) {
  const send = process.env.TAMSO_SEND;
  if (!send) throw new Error('TAMSO_SEND must name tamso-send');
  const run = spawnSync('python3', [join(import.meta.dirname, 'send_capture.py'), send, '-q', ...args, file],
                        { maxBuffer: 1 << 26 });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`tamso-send ${args.join(' ')} ${file}: status ${run.status}: ${run.stderr}`);
  return run.stdout.toString('latin1');
}

// A program text of `size` bytes at `path`, written by bench/compare's
// generator (ascending lines, comments, blank and indented lines).
export function writeLargeSource(path, size) {
  const compare = join(import.meta.dirname, '../../bench/compare');
  const run = spawnSync('python3', ['-c', `import runpy, sys; runpy.run_path(sys.argv[1])['generate_source'](sys.argv[2], int(sys.argv[3]))`,
                                    compare, path, String(size)], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (run.status !== 0) throw new Error(`cannot generate ${path}: ${run.stderr}`);
}

// A message as tamso-convert prints it.
export function commandLineMessage(name, { line, severity, text }) {
  return `${name}${line > 0 ? `:${line}` : ''}: ${severity}: ${text}\n`;
}

// A small fast generator with a seed, so that a failure can be run again.
export function seededRandom(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(next() * n);
  const pick = (items) => items[below(items.length)];
  const chance = (p) => next() < p;
  return { next, below, pick, chance };
}

const words = ['print', 'PRINT', 'goto', 'gosub', 'if', 'then', 'for', 'to', 'next', 'rem', 'let', 'input', 'end',
               'a', 'b1', 'x$', 'poke', 'peek(', ')', '+', '-', '*', '/', '=', ':', ';', ',', '<>', 'chr$(65)'];

// One random program text: numbered lines (ascending mostly, some not, some
// past 32 bits), strings closed and not, comments, lines without a number,
// blank lines, control and high bytes, Shift-JIS pairs, long lines, every
// line end, now and then a byte order mark, an end-of-text mark or a NUL.
export function randomSource(random) {
  const parts = [];
  const push = (text) => parts.push(Buffer.from(text, 'latin1'));
  if (random.chance(0.05)) push('\xEF\xBB\xBF');
  let number = random.below(20);
  const lines = 1 + random.below(40);
  for (let i = 0; i < lines; ++i) {
    let line = '';
    if (random.chance(0.1)) line += random.pick([' ', '\t', '  ']);
    const kind = random.next();
    if (kind < 0.08) {
      line += random.pick(['', ' ', '\t', 'no number here', "' just a comment", 'print 1']);
    } else {
      number += random.chance(0.08) ? -random.below(30) : 1 + random.below(50);
      if (random.chance(0.02)) line += String(4294967296 + random.below(1e6));
      else line += (random.chance(0.05) ? '00' : '') + String(Math.max(number, 0));
      line += random.pick([' ', '', '  ', '\t']);
      const tokens = random.chance(0.05) ? 60 + random.below(80) : random.below(8);
      for (let t = 0; t < tokens; ++t) {
        const choice = random.next();
        if (choice < 0.15) line += `"${random.pick(['hi', "it's", 'a  b', 'print', '\x82\xa0', 'é'])}${random.chance(0.85) ? '"' : ''}`;
        else if (choice < 0.2) line += String.fromCharCode(random.pick([1, 7, 9, 0x1b, 0x7f, 0x80, 0xa0, 0xff]));
        else if (choice < 0.25) line += random.pick(['\x82\xa0', '\x93\xfa\x96\x7b', '\x81\x5c', '\xe9t\xe9']);
        else line += random.pick(words);
        line += random.pick([' ', '', ' ']);
      }
      if (random.chance(0.15)) line += `'${random.pick([' comment', "it's \"quoted\"", 'REM', ''])}`;
      if (random.chance(0.02)) line += 'x'.repeat(4000 + random.below(300));
      // Blanks up to the read limit: only the text past it is lost.
      else if (random.chance(0.01)) line += `${' '.repeat(4100)}lost`;
      if (random.chance(0.01)) line += '\x1A more';
    }
    if (random.chance(0.1)) line += random.pick([' ', '\t ', '   ']);
    push(line);
    if (random.chance(0.005)) push('\0tail');
    if (i + 1 < lines || random.chance(0.7)) push(random.pick(['\r\n', '\n', '\n', '\r', '\r\n']));
  }
  return Buffer.concat(parts);
}

// For the tests of one file: the site served, chromium with the page open,
// and a folder of files, made before the first test and gone after the
// last. Read its fields (server, chromium, page, seen, work) inside the
// tests. `beforeOpen(fixture)`, when given, sets up what must be there
// before the page opens (the browser and the folder are); `beforeScripts`
// runs in the page before its own scripts, as openPage says; `ready(fixture)`
// sets up more once the page is open.
export function pageForTheseTests({ beforeOpen, beforeScripts, ready } = {}) {
  const fixture = {};
  before(async () => {
    fixture.server = await serveSite();
    fixture.chromium = await launchChromium();
    fixture.work = temporaryDirectory();
    await beforeOpen?.(fixture);
    ({ page: fixture.page, seen: fixture.seen } =
      await openPage(fixture.chromium.browser, fixture.server.origin, '/', { beforeScripts }));
    await ready?.(fixture);
  });
  after(async () => {
    await fixture.chromium?.close();
    await fixture.server?.stop();
    fixture.work?.remove();
  });
  return fixture;
}
