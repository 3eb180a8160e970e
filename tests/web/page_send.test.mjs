// The page's "send" as a user works it, with a fake SerialPort handed out
// by navigator.serial.requestPort (headless chromium has no chooser): the
// options as typed reach the board as tamso-send sends them, the prompt is
// awaited, the progress shown, the terminal after it passes keys and shows
// the board's words, and stop stops. The page's policy is never violated.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { installFakeSerial } from './fake_serial.mjs';
import { pageForTheseTests, runConvert, tamsoSendWrites } from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');

let page, work, imageFile;
const tested = pageForTheseTests({
  ready: async (fixture) => {
    ({ page, work } = fixture);
    await page.waitForSelector('body[data-ready]');
    await page.evaluate(installFakeSerial);
    await page.evaluate(() => {
      window.fakePort = new FakeSerialPort();
      navigator.serial.requestPort = async () => window.fakePort;
    });
    const converted = runConvert(['-q', '-o', '-', join(examples, 'squares.kvb')]);
    assert.equal(converted.status, 0, converted.stderr);
    imageFile = join(work.dir, 'squares.s');
    writeFileSync(imageFile, converted.stdout);
  },
});

async function fill(id, text) {
  await page.$eval(`#${id}`, (field, text) => {
    field.value = text;
  }, text);
}

const written = () => page.evaluate(() => fakePort.writtenText());

test('send: the options as typed, the prompt awaited, the progress, then the terminal', async () => {
  await page.click('#choose-port');
  await page.waitForFunction(() => document.getElementById('port-name').textContent === 'port chosen');
  const [chooser] = await Promise.all([page.waitForFileChooser(), page.click('label[for=send-image]')]);
  await chooser.accept([imageFile]);
  await page.waitForFunction(() => !document.getElementById('send').disabled);
  await page.select('#baud', '19200');
  await page.select('#flow', 'xonxoff');
  await fill('char-delay', '0');
  await fill('line-delay', '3');
  await fill('before', 'L\\r');
  await fill('expect', '> ');
  await fill('error-text', 'ERROR');
  // The board answers the load command with its prompt, the records with OK.
  await page.evaluate(() => {
    fakePort.onWrite = () => {
      const text = fakePort.writtenText();
      // Answered after the write's own step, as a board answers.
      if (text === 'L\r') queueMicrotask(() => fakePort.say('\r\n> '));
      if (text.endsWith('\r\n') && text.split('\r\n').at(-2).startsWith('S7')) fakePort.say('OK\r\n');
    };
  });
  await page.click('#send');
  await page.waitForSelector('body[data-sent]');
  assert.equal(await page.$eval('body', (b) => b.dataset.sent), 'sent', await page.$eval('#send-status', (s) => s.textContent));
  const expected = tamsoSendWrites(imageFile, ['--flow', 'xonxoff', '--line-delay', '3', '--before', 'L\\r']);
  assert.equal(await written(), expected);
  assert.deepEqual(await page.evaluate(() => fakePort.openedWith), { baudRate: 19200, flowControl: 'none' });
  const progress = await page.$eval('#send-progress', (p) => [p.value, p.max]);
  assert.equal(progress[0], progress[1]);
  assert.equal(progress[1], expected.length - 2);
  assert.match(await page.$eval('#send-status', (s) => s.textContent), /^10 of 10 records: sent\.$/);

  // The terminal: the board's words, and keys typed go to it.
  await page.waitForSelector('body[data-terminal=on]');
  await page.waitForFunction(() => document.getElementById('terminal').textContent.includes('OK\r\n'));
  await page.focus('#terminal');
  await page.keyboard.type('RUN');
  await page.keyboard.press('Enter');
  await page.waitForFunction((sent) => fakePort.writtenText() === `${sent}RUN\r`, {}, expected);
  await page.evaluate(() => fakePort.say('HELLO\r\n'));
  await page.waitForFunction(() => document.getElementById('terminal').textContent.endsWith('HELLO\r\n'));
});

test('stop ends a send at once, and the terminal comes after it', async () => {
  await page.evaluate(() => {
    fakePort.onWrite = null;
    fakePort.written = [];
    delete document.body.dataset.sent;
  });
  await fill('before', '');
  await fill('expect', '');
  await fill('line-delay', '100000');
  await page.click('#send');
  await page.waitForFunction(() => fakePort.writtenText().includes('\n'));
  await page.waitForFunction(() => !document.getElementById('stop').disabled);
  await page.click('#stop');
  await page.waitForSelector('body[data-sent]');
  assert.equal(await page.$eval('body', (b) => b.dataset.sent), 'stopped');
  assert.match(await page.$eval('#send-status', (s) => s.textContent), /^1 of 10 records: stopped\.$/);
  assert.equal((await written()).split('\n').length, 2);
  await page.waitForSelector('body[data-terminal=on]');
});

test('a bad escape in a field is told, and nothing is sent', async () => {
  await page.evaluate(() => {
    fakePort.written = [];
  });
  await fill('line-delay', '0');
  await fill('before', 'L\\q');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('send-status').className === 'refused');
  assert.match(await page.$eval('#send-status', (s) => s.textContent), /^load command: /);
  assert.equal(await written(), '');
});

test('the page broke no rule of its policy and threw nothing', async () => {
  assert.deepEqual(await page.evaluate(() => window.tamsoViolations ?? []), []);
  assert.deepEqual(tested.seen.errors, []);
  assert.ok(tested.seen.requests.every((url) => url.startsWith(tested.server.origin)), tested.seen.requests.join('\n'));
});
