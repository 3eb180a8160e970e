// The page as a user works it: a file chosen through "open", the marks in
// the editor, "Dest addr:", "convert" giving a download byte-identical to
// tamso-convert's under the name tamso-convert gives it, the warnings listed
// with their lines, an edited text converted, and "read back" of a damaged
// image with and without its salvage. Nothing reaches another origin, and
// the page's policy is never violated. The browser here is made one without
// the File System Access API, as Firefox and Safari are, so that "convert"
// downloads; page_save.test.mjs tests saving to a file chosen first.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  pageForTheseTests, runConvert, spoolNames, waitForNoSpool, withoutSavePicker, writeLargeSource,
} from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');

let server, page, seen, work, downloads;
pageForTheseTests({
  beforeOpen: async (fixture) => {
    downloads = new Downloads(fixture.chromium.browser, join(fixture.work.dir, 'downloads'));
    await downloads.start();
  },
  beforeScripts: withoutSavePicker,
  ready: async (fixture) => {
    ({ server, page, seen, work } = fixture);
    await page.waitForSelector('body[data-ready]');
  },
});

// Downloads go to `dir`; next() waits for the next one to be complete.
class Downloads {
  constructor(browser, dir) {
    this.browser = browser;
    this.dir = dir;
    this.started = new Map();
    this.finished = [];
    this.waiters = [];
  }
  async start() {
    const session = await this.browser.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: this.dir, eventsEnabled: true });
    session.on('Browser.downloadWillBegin', ({ guid, suggestedFilename }) => this.started.set(guid, suggestedFilename));
    session.on('Browser.downloadProgress', ({ guid, state }) => {
      if (state !== 'completed') return;
      this.finished.push(this.started.get(guid));
      this.waiters.shift()?.();
    });
  }
  async next() {
    if (this.finished.length === 0) await new Promise((resolve) => this.waiters.push(resolve));
    const name = this.finished.shift();
    return { name, bytes: readFileSync(join(this.dir, name)) };
  }
}

async function choose(selector, path) {
  const input = await page.$(selector);
  await input.uploadFile(path);
}

async function setAddress(text) {
  await page.$eval('#address', (field, value) => { field.value = value; }, text);
}

async function convertAndDownload() {
  const download = downloads.next();
  await page.click('#convert');
  const file = await download;
  await page.waitForFunction(() => !['', 'converting…'].includes(document.querySelector('#status').textContent));
  return file;
}

// The warnings as the page lists them, in tamso-convert's words.
function listedWarnings(stderr, name) {
  return stderr.split('\n').filter(Boolean).map((line) => {
    const [, number, text] = line.match(new RegExp(`^${name.replace(/[.]/g, '\\.')}(?::(\\d+))?: warning: (.*)$`));
    return `${number ? `line ${number}: ` : ''}${text}`;
  });
}

test('a chosen file converts to a download that is tamso-convert\'s output, named as it names it', async () => {
  const source = join(work.dir, 'my.prog.kvb');
  // A program with every mark and several warnings.
  writeFileSync(source, Buffer.concat([
    readFileSync(join(examples, 'squares.kvb')),
    Buffer.from('5 print "after" \' not ascending\r\nno number\r\n40 ' + 'x'.repeat(300) + '\r\n', 'latin1'),
  ]));
  await choose('#open', source);
  await page.waitForSelector('body[data-opened="my.prog.kvb"]');
  await page.waitForSelector('#editor >>> .m-number');
  for (const mark of ['number', 'literal', 'comment', 'skipped', 'cut']) {
    assert.ok(await page.$(`#editor >>> .m-${mark}`), `no ${mark} mark in the editor`);
  }
  await setAddress('$8000');
  const file = await convertAndDownload();
  const run = runConvert(['-a', '$8000', '-o', '-', source]);
  assert.equal(file.name, 'my.prog.s');
  assert.equal(runConvert(['-a', '$8000', source]).status, 0);
  assert.ok(file.bytes.equals(readFileSync(join(work.dir, 'my.prog.s'))), 'the download differs from tamso-convert\'s file');
  assert.ok(file.bytes.equals(run.stdout));
  const warnings = await page.$$eval('#warnings li', (items) => items.map((item) => item.textContent));
  assert.deepEqual(warnings, listedWarnings(run.stderr, source));
  assert.ok(warnings.length >= 3);
  assert.equal(await page.$eval('#status', (s) => s.textContent), 'convert result is invalid.');
});

test('every example chosen through the file input downloads as tamso-convert writes it', async () => {
  for (const name of ['hello.kvb', 'sjis.kvb', 'squares.kvb']) {
    copyFileSync(join(examples, name), join(work.dir, name));
    await choose('#open', join(work.dir, name));
    await page.waitForSelector(`body[data-opened="${name}"]`);
    await setAddress('$10000');
    const file = await convertAndDownload();
    assert.equal(file.name, name.replace('.kvb', '.s'));
    assert.equal(runConvert([join(work.dir, name)]).status, 0);
    assert.ok(file.bytes.equals(readFileSync(join(work.dir, file.name))), `${name}: the download differs`);
  }
});

// The records come as the worker's spool (a file of the private folder),
// kept for the download and "send" until the next conversion; where the
// spool cannot take them, as Blobs of a few MiB each.
test('a multi-MiB source downloads whole, as tamso-convert writes it, from its spool or in pieces', async () => {
  assert.equal(await page.evaluate(() => typeof window.showSaveFilePicker), 'undefined');
  const source = join(work.dir, 'large.kvb');
  writeLargeSource(source, 6 << 20);
  const expected = runConvert(['-a', '$8000', '-o', '-', source]).stdout;
  assert.ok(expected.length > 12 << 20, `only ${expected.length} bytes: not several pieces`);
  await choose('#open', source);
  await page.waitForSelector('body[data-opened="large.kvb"]');
  await setAddress('$8000');
  const storage = await page.createCDPSession();
  for (const quota of [undefined, 1 << 20]) {
    // A quota smaller than the records: the spool fills up part way.
    await storage.send('Storage.overrideQuotaForOrigin', { origin: server.origin, quotaSize: quota });
    const file = await convertAndDownload();
    await storage.send('Storage.overrideQuotaForOrigin', { origin: server.origin });
    assert.equal(file.name, 'large.s');
    assert.equal(file.bytes.length, expected.length);
    assert.ok(file.bytes.equals(expected), `quota ${quota}: the download differs from tamso-convert's output`);
    if (quota === undefined) assert.equal((await spoolNames(page)).length, 1, 'the download\'s spool is not kept');
    else await waitForNoSpool(page);
  }
});

test('an edited text converts as its text would', async () => {
  const source = join(work.dir, 'edit.kvb');
  writeFileSync(source, '10 print "one"\n');
  await choose('#open', source);
  await page.waitForSelector('body[data-opened="edit.kvb"]');
  await setAddress('$10000');
  await page.click('#editor >>> .cm-content');
  await page.keyboard.down('Control');
  await page.keyboard.press('End');
  await page.keyboard.up('Control');
  await page.keyboard.type('20 goto 10 \'back');
  await page.waitForFunction(() => document.querySelector('#editor').shadowRoot.querySelector('.cm-content').textContent.includes("'back"));
  const file = await convertAndDownload();
  const edited = join(work.dir, 'edited.kvb');
  writeFileSync(edited, '10 print "one"\n20 goto 10 \'back');
  assert.ok(file.bytes.equals(runConvert(['-o', '-', edited]).stdout), 'the edited text converts otherwise');
});

test('read back lists a damaged image only when its salvage is asked for, as tamso-convert does', async () => {
  const source = join(work.dir, 'squares.kvb');
  copyFileSync(join(examples, 'squares.kvb'), source);
  const records = runConvert(['-o', '-', source]).stdout.toString('latin1').split(/(?<=\n)/);
  const image = join(work.dir, 'damaged.s');
  writeFileSync(image, [...records.slice(0, 1), ...records.slice(2)].join(''));
  const count = () => page.$eval('body', (body) => body.dataset.readBack ?? '');
  const readBack = async (change) => {
    const before = await count();
    await change();
    await page.waitForFunction((b) => (document.body.dataset.readBack ?? '') !== b, {}, before);
    return {
      listing: await page.$eval('#listing', (e) => e.textContent),
      messages: await page.$$eval('#image-messages li', (items) => items.map((i) => i.textContent)),
      check: await page.$eval('#check', (e) => e.textContent),
    };
  };
  const strip = (stderr) => stderr.split('\n').filter(Boolean).map((line) => line.replace(/^damaged\.s(?::(\d+))?: /, (_, n) => (n ? `line ${n}: ` : '')));
  const plain = await readBack(() => choose('#image', image));
  const list = runConvert(['--list', 'damaged.s'], { cwd: work.dir });
  assert.equal(plain.listing, '');
  // The page shows the check (--verify) and then what the listing adds.
  const checked = strip(runConvert(['--verify', 'damaged.s'], { cwd: work.dir }).stderr);
  const added = (stderr) => strip(stderr).filter((m) => !checked.includes(m));
  assert.deepEqual(plain.messages, [...checked, ...added(list.stderr)]);
  assert.notEqual(list.status, 0);
  const forced = await readBack(() => page.click('#force'));
  const force = runConvert(['--list', '--force', 'damaged.s'], { cwd: work.dir });
  assert.equal(forced.listing, force.stdout.toString('latin1'));
  assert.ok(forced.listing.length > 0);
  assert.deepEqual(forced.messages, [...checked, ...added(force.stderr)]);
  const sound = join(work.dir, 'squares.s');
  assert.equal(runConvert([source]).status, 0);
  const whole = await readBack(() => choose('#image', sound));
  assert.equal(whole.check, runConvert(['--verify', 'squares.s'], { cwd: work.dir }).stdout.toString().replace(/^squares\.s: /, '').trim());
  assert.equal(whole.listing, runConvert(['--list', 'squares.s'], { cwd: work.dir }).stdout.toString('latin1'));
});

test('the page loaded nothing from another origin and broke none of its policy', async () => {
  assert.ok(seen.requests.length > 0);
  for (const url of seen.requests) assert.ok(url.startsWith(`${server.origin}/`) || url.startsWith('blob:'), `request to ${url}`);
  const files = server.requests.map((url) => url.split('?')[0]);
  for (const file of ['/', '/app.js', '/tamso.js', '/tamso-core.js', '/tamso-core.wasm', '/worker.js']) {
    assert.ok(files.includes(file), `${file} was not loaded from the page's origin`);
  }
  assert.deepEqual(await page.evaluate(() => window.tamsoViolations ?? []), []);
  assert.deepEqual(seen.errors, []);
  assert.ok(existsSync(downloads.dir));
});
