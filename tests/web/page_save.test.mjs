// "convert" where the browser has the File System Access API (Chrome, Edge):
// it asks where to save first, under tamso-convert's name for the output,
// and writes the records into that file as they come. Headless chromium has
// no save dialog, so the page's showSaveFilePicker is replaced by one that
// answers with a file of the origin's private folder (navigator.storage):
// a real FileSystemFileHandle, written through the browser's own
// createWritable. The file then holds tamso-convert's bytes; a conversion
// refused, stopped or not given a file leaves the file as it was.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { pageForTheseTests, runConvert, waitForNoSpool, writeLargeSource } from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');

// Runs in the page before its own scripts. window.tamsoPicker says how the
// dialog answers: `answer` the private file's name, or 'cancel'; after
// `holdAfter` writes to it, every further write waits for ever (a stalled
// disk); `asked` keeps the options of every call, `writes` counts them.
// With `record`, the answer is no private file but a handle of this script
// whose writable keeps what it is given, in `recorded` once closed.
function withPrivateFolderPicker() {
  const picker = { answer: null, holdAfter: Infinity, record: false, asked: [], writes: 0, recorded: null };
  window.tamsoPicker = picker;
  const recordingHandle = (name) => ({
    name,
    async createWritable() {
      let parts = [];
      return {
        write: async (data) => { parts.push(data); },
        close: async () => { picker.recorded = new Blob(parts); },
        abort: async () => { parts = []; },
      };
    },
    getFile: async () => new File([picker.recorded], name),
  });
  window.showSaveFilePicker = async (options) => {
    picker.asked.push(options);
    if (picker.answer === 'cancel') throw new DOMException('The user aborted a request.', 'AbortError');
    const handle = picker.record ? recordingHandle(picker.answer)
      : await (await navigator.storage.getDirectory()).getFileHandle(picker.answer, { create: true });
    const createWritable = handle.createWritable.bind(handle);
    handle.createWritable = async (...args) => {
      const writable = await createWritable(...args);
      return {
        async write(data) {
          if (++picker.writes > picker.holdAfter) await new Promise(() => {});
          return writable.write(data);
        },
        close: () => writable.close(),
        abort: (reason) => writable.abort(reason),
      };
    };
    return handle;
  };
}

let server, page, seen, work;
pageForTheseTests({
  beforeScripts: withPrivateFolderPicker,
  ready: async (fixture) => {
    ({ server, page, seen, work } = fixture);
    await page.waitForSelector('body[data-ready]');
  },
});

const finished = ['convert done.', 'convert result is invalid.'];

async function open(path) {
  await page.evaluate(() => {
    delete document.body.dataset.opened;
    document.querySelector('#open').value = '';  // the same file chosen again is a change
  });
  await (await page.$('#open')).uploadFile(path);
  await page.waitForSelector(`body[data-opened="${path.split('/').pop()}"]`);
}

async function setAddress(text) {
  await page.$eval('#address', (field, value) => { field.value = value; }, text);
}

// How the dialog answers the next "convert".
async function pickerAnswers(answer, { holdAfter = Infinity, record = false } = {}) {
  await page.evaluate((a, h, r) => Object.assign(window.tamsoPicker, { answer: a, holdAfter: h ?? Infinity, record: r, writes: 0 }),
                      answer, holdAfter === Infinity ? null : holdAfter, record);
}

// Clicks "convert" and waits for the status to become one of `outcomes`.
async function convertUntil(outcomes) {
  const before = await page.evaluate(() => window.tamsoPicker.asked.length);
  await page.click('#convert');
  await page.waitForFunction((b) => window.tamsoPicker.asked.length > b, {}, before);
  await page.waitForFunction((texts) => texts.includes(document.querySelector('#status').textContent), {}, outcomes);
  return page.$eval('#status', (status) => status.textContent);
}

// A private file's size and SHA-256, read back through the browser.
function privateFile(name) {
  return page.evaluate(async (fileName) => {
    const root = await navigator.storage.getDirectory();
    const file = await (await root.getFileHandle(fileName)).getFile();
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
    return { size: file.size, sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') };
  }, name);
}

function digestOf(bytes) {
  return { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

// Makes a private file `name` with bytes that no output of these tests has,
// longer than the small outputs so that a file not emptied first shows.
const previousBytes = Buffer.from('not records\r\n'.repeat(5000));
async function writePrivateFile(name) {
  await page.evaluate(async (fileName, text) => {
    const root = await navigator.storage.getDirectory();
    const writable = await (await root.getFileHandle(fileName, { create: true })).createWritable();
    await writable.write(text);
    await writable.close();
  }, name, previousBytes.toString('latin1'));
}

// The name tamso-convert gives the output of `source`: the one file it
// writes in an empty folder.
function commandLineOutputName(source, address) {
  const dir = join(work.dir, `names-${Math.random().toString(36).slice(2)}`);
  mkdirSync(dir);
  const name = source.split('/').pop();
  copyFileSync(source, join(dir, name));
  assert.equal(runConvert(['-q', '-a', address, name], { cwd: dir }).status, 0);
  const written = readdirSync(dir).filter((file) => file !== name);
  assert.equal(written.length, 1, `tamso-convert wrote ${written.join(', ')}`);
  return written[0];
}

test('convert asks where to save under tamso-convert\'s name, then the file holds tamso-convert\'s output', async () => {
  writeLargeSource(join(work.dir, 'my.large.kvb'), 6 << 20);
  writeFileSync(join(work.dir, 'noext'), '10 print "no extension"\r\n');
  const cases = [
    { source: join(examples, 'hello.kvb'), address: '$10000' },
    { source: join(examples, 'sjis.kvb'), address: '$8000' },
    { source: join(examples, 'squares.kvb'), address: '1024' },
    { source: join(work.dir, 'noext'), address: '$10000' },
    { source: join(work.dir, 'my.large.kvb'), address: '$20000', large: true },
  ];
  for (const [index, { source, address, large }] of cases.entries()) {
    const saved = `saved-${index}.s`;
    await writePrivateFile(saved);
    await open(source);
    await setAddress(address);
    await pickerAnswers(saved);
    await convertUntil(finished);
    const expected = runConvert(['-a', address, '-o', '-', source]).stdout;
    if (large) assert.ok(expected.length > 12 << 20, `only ${expected.length} bytes: not several pieces`);
    const asked = await page.evaluate(() => window.tamsoPicker.asked.at(-1));
    assert.equal(asked.suggestedName, commandLineOutputName(source, address), `${source}: suggested name`);
    assert.deepEqual(await privateFile(saved), digestOf(expected), `${source}: the saved file differs from tamso-convert's output`);
    assert.equal(await page.evaluate(() => window.tamsoPicker.writes), 1, `${source}: not written as one spool`);
    await waitForNoSpool(page);
  }
});

test('where the spool cannot take the records, they are written in pieces as they come', async () => {
  const source = join(work.dir, 'pieces.kvb');
  writeLargeSource(source, 6 << 20);
  const expected = runConvert(['-o', '-', source]).stdout;
  const storage = await page.createCDPSession();
  // A quota smaller than the records: the spool fills up part way.
  await storage.send('Storage.overrideQuotaForOrigin', { origin: server.origin, quotaSize: 1 << 20 });
  try {
    await open(source);
    await setAddress('$10000');
    await pickerAnswers('pieces.s', { record: true });
    await convertUntil(finished);
  } finally {
    await storage.send('Storage.overrideQuotaForOrigin', { origin: server.origin });
  }
  const recorded = await page.evaluate(async () => {
    const bytes = new Uint8Array(await window.tamsoPicker.recorded.arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return { size: bytes.length, sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') };
  });
  assert.deepEqual(recorded, digestOf(expected), 'the pieces differ from tamso-convert\'s output');
  assert.ok(await page.evaluate(() => window.tamsoPicker.writes) >= 3, 'not written in pieces');
  await waitForNoSpool(page);
});

test('a conversion refused, stopped or given no file leaves the chosen file as it was', async () => {
  const latin1 = join(work.dir, 'latin1.kvb');
  writeFileSync(latin1, Buffer.from('10 print "caf\xe9"\r\n', 'latin1'));
  const large = join(work.dir, 'stopped.kvb');
  writeLargeSource(large, 6 << 20);
  // Long enough to convert that "stop" comes while the worker still
  // converts; were it done first, the write held back keeps the file as it
  // was all the same.
  const huge = join(work.dir, 'huge.kvb');
  writeLargeSource(huge, 32 << 20);
  const cases = [
    {
      what: 'no file chosen in the dialog',
      source: latin1,
      answer: 'cancel',
      act: () => convertUntil(['not converted: no file chosen']),
    },
    {
      what: 'a character the file\'s encoding cannot hold typed in',
      source: latin1,
      act: async () => {
        await page.click('#editor >>> .cm-content');
        await page.keyboard.down('Control');
        await page.keyboard.press('End');
        await page.keyboard.up('Control');
        await page.keyboard.sendCharacter('\n20 print "\u3042"');
        await page.waitForFunction(() => document.querySelector('#editor').shadowRoot.querySelector('.cm-content').textContent.includes('\u3042'));
        return convertUntil(['not converted: a character ISO-8859-1 cannot hold, on line 2']);
      },
    },
    {
      what: 'stopped while its records are being written',
      source: large,
      holdAfter: 0,
      act: async () => {
        await page.click('#convert');
        await page.waitForFunction(() => window.tamsoPicker.writes > 0);
        await page.click('#stop-convert');
        await page.waitForFunction(() => document.querySelector('#status').textContent === 'convert stopped.');
      },
    },
    {
      what: 'stopped while the worker converts',
      source: huge,
      holdAfter: 0,
      act: async () => {
        await page.click('#convert');
        await page.waitForFunction(() => document.querySelector('#status').textContent === 'converting…');
        await page.click('#stop-convert');
        await page.waitForFunction(() => document.querySelector('#status').textContent === 'convert stopped.');
      },
    },
  ];
  for (const { what, source, answer = 'kept.s', holdAfter, act } of cases) {
    await writePrivateFile('kept.s');
    await open(source);
    await pickerAnswers(answer, { holdAfter });
    await act();
    assert.deepEqual(await privateFile('kept.s'), digestOf(previousBytes), `${what}: the file changed`);
    assert.equal(await page.$eval('#convert', (button) => button.disabled), false, `${what}: convert stays disabled`);
    assert.equal(await page.$eval('#stop-convert', (button) => button.disabled), true, `${what}: stop stays enabled`);
  }

  // After a stop, the next conversion goes through (the page's worker began
  // again) to the same file.
  await open(large);
  await setAddress('$10000');
  await pickerAnswers('kept.s');
  await convertUntil(finished);
  assert.deepEqual(await privateFile('kept.s'), digestOf(runConvert(['-o', '-', large]).stdout));
  await waitForNoSpool(page);
});

test('saving broke none of the page\'s policy and logged no error', async () => {
  assert.deepEqual(await page.evaluate(() => window.tamsoViolations ?? []), []);
  assert.deepEqual(seen.errors, []);
  for (const url of seen.requests) assert.ok(url.startsWith(`${server.origin}/`) || url.startsWith('blob:'), `request to ${url}`);
});
