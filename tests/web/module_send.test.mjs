// The module's send, in chromium, to a fake SerialPort that keeps each byte
// with its time and talks back: the bytes are those tamso-send writes to a
// pseudo-terminal for the same image and options (send_capture.py), the
// gaps at least the delays asked, nothing written between XOFF and XON, the
// records only after the prompt, an error answer, a stop and a failing port end it.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { installFakeSerial } from './fake_serial.mjs';
import { base64, pageForTheseTests, runConvert, tamsoSendWrites as writtenByTamsoSend } from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');

// performance.now() in a page that is not cross-origin isolated is coarsened
// to 0.1 ms: a gap can read that much shorter than it was.
const clockGrain = 0.1;

let page, work, imageFile, image;
pageForTheseTests({
  ready: async (fixture) => {
    ({ page, work } = fixture);
    await page.evaluate(installFakeSerial);
    await page.evaluate(async () => {
      const { loadTamso } = await import('/tamso.js');
      window.tamso = await loadTamso();
    });
    const converted = runConvert(['-q', '-o', '-', join(examples, 'squares.kvb')]);
    assert.equal(converted.status, 0, converted.stderr);
    // Blank lines and LF line ends, which the sending leaves out and mends.
    image = Buffer.from(`\n${converted.stdout.toString('latin1').replaceAll('\r\n', '\n\n')}`, 'latin1');
    imageFile = join(work.dir, 'squares.s');
    writeFileSync(imageFile, image);
  },
});

// What tamso-send writes for the image with `args`.
const tamsoSendWrites = (args) => writtenByTamsoSend(imageFile, args);

// Runs `scenario(image, args)` in the page with a fresh fake port as the
// page's `port`; returns what it returns and what the port saw.
async function inPage(scenario, args = {}) {
  await page.evaluate(() => {
    window.port = new FakeSerialPort();
  });
  const outcome = await page.evaluate(async (run, imageBase64, args) => {
    const image = Uint8Array.from(atob(imageBase64), (c) => c.charCodeAt(0));
    return window[run](image, args);
  }, await scenarioName(scenario), base64(image), args);
  const seen = await page.evaluate(() => ({
    written: port.written, text: port.writtenText(), openedWith: port.openedWith, said: port.said.map((s) => s.at),
  }));
  return { outcome, ...seen };
}

// Puts `scenario` into the page as a function of its own.
let scenarios = 0;
async function scenarioName(scenario) {
  const name = `scenario${++scenarios}`;
  await page.evaluate(`window.${name} = ${scenario};`);
  return name;
}

function expectGapsAtLeast(written, charDelayMs, lineDelayMs) {
  const faults = [];
  for (let i = 0; i + 1 < written.length; ++i) {
    const delay = charDelayMs + (written[i].byte === 0x0a ? lineDelayMs : 0);
    const gap = written[i + 1].at - written[i].at;
    if (delay > 0 && gap < delay - clockGrain) faults.push(`after byte ${i}: ${gap.toFixed(2)} ms, asked ${delay}`);
  }
  assert.deepEqual(faults, []);
}

const flows = [
  { flow: 'none', args: [], flowControl: 'none' },
  { flow: 'xonxoff', args: ['--flow', 'xonxoff'], flowControl: 'none' },
  { flow: 'rtscts', args: ['--flow', 'rtscts'], flowControl: 'hardware' },
];

test('the bytes of tamso-send, paced at least as asked, under each flow', async () => {
  for (const { flow, args, flowControl } of flows) {
    for (const [charDelayMs, lineDelayMs] of [[0, 0], [1, 4], [0, 6]]) {
      const options = { baud: 19200, flow, charDelayMs, lineDelayMs, before: 'L\\r\\x01' };
      const expected = tamsoSendWrites([...args, '--baud', '19200', '--char-delay', String(charDelayMs),
                                        '--line-delay', String(lineDelayMs), '--before', options.before]);
      const result = await inPage(async (image, options) => {
        const progress = [];
        const sent = await tamso.send(port, image, { ...options, before: tamso.parseEscapes(options.before) },
                                      { onProgress: (p) => progress.push(p) });
        return { sent, last: progress.at(-1) };
      }, options);
      const what = `${flow}, delays ${charDelayMs}/${lineDelayMs}`;
      assert.equal(result.outcome.sent.outcome, 'sent', what);
      assert.equal(result.text, expected, what);
      assert.deepEqual(result.openedWith, { baudRate: 19200, flowControl }, what);
      const { last } = result.outcome;
      assert.equal(last.bytesSent, last.bytesTotal, what);
      assert.equal(last.bytesTotal, expected.length - 3, what);  // the text before is not counted
      expectGapsAtLeast(result.written, charDelayMs, lineDelayMs);
    }
  }
});

test('under XON/XOFF nothing is written between XOFF and XON, and neither byte is shown', async () => {
  const expected = tamsoSendWrites(['--flow', 'xonxoff']);
  const result = await inPage(async (image) => {
    const shown = [];
    let pauseSeen;
    const paused = new Promise((resolve) => { pauseSeen = resolve; });
    let xoffAt = null;
    port.onWrite = (byte, count) => {
      if (count === 60) {
        port.say('\x13ok');
        xoffAt = performance.now();
      }
    };
    const sending = tamso.send(port, image, { flow: 'xonxoff' },
                               { onProgress: (p) => { if (p.paused) pauseSeen(); }, onReceived: (b) => shown.push(...b) });
    await paused;
    const xonAt = performance.now();
    port.say('\x11');
    const sent = await sending;
    return { sent, xoffAt, xonAt, shown: String.fromCharCode(...shown) };
  });
  const { sent, xoffAt, xonAt, shown } = result.outcome;
  assert.equal(sent.outcome, 'sent');
  assert.equal(result.text, expected);
  assert.equal(shown, 'ok');
  const during = result.written.filter((w) => w.at > xoffAt && w.at < xonAt);
  assert.deepEqual(during, []);
  assert.ok(result.written.length > 60 && result.written[60].at >= xonAt);
});

test('the records wait for the prompt; no prompt in time sends none', async () => {
  const records = tamsoSendWrites([]);
  const prompted = await inPage(async (image) => {
    let promptAwaited;
    const awaitingPrompt = new Promise((resolve) => { promptAwaited = resolve; });
    const sending = tamso.send(port, image, { before: 'L\r', expect: '\r\n> ', expectTimeoutMs: 60_000 },
                               { onProgress: (p) => { if (p.phase === 'prompt') promptAwaited(); } });
    await awaitingPrompt;
    const writtenBeforePrompt = port.writtenText();
    port.say('L\r\n>');
    const promptAt = performance.now();
    port.say(' ');
    return { sent: await sending, writtenBeforePrompt, promptAt };
  });
  assert.equal(prompted.outcome.sent.outcome, 'sent');
  assert.equal(prompted.outcome.writtenBeforePrompt, 'L\r');
  assert.equal(prompted.text, `L\r${records}`);
  assert.ok(prompted.written[2].at >= prompted.outcome.promptAt);

  const unanswered = await inPage(async (image) => {
    const sending = tamso.send(port, image, { before: 'L\r', expect: '>', expectTimeoutMs: 300 });
    await port.whenWritten((written) => written.length === 2);
    port.say('?\r\n');
    return sending;
  });
  assert.equal(unanswered.outcome.outcome, 'no-prompt');
  assert.deepEqual(unanswered.outcome.instead, { text: '?\r\n', count: 3 });
  assert.equal(unanswered.text, 'L\r');
  assert.ok(unanswered.written.length === 2 && unanswered.said.length === 1);
});

test('an error answer from the board ends the send with its line', async () => {
  const records = tamsoSendWrites([]);
  const result = await inPage(async (image) => {
    port.onWrite = (byte, count) => {
      if (count > 100 && byte === 0x0a && port.said.length === 0) port.say('memory FULL at 8000\r\n');
    };
    return tamso.send(port, image, { lineDelayMs: 2, error: ['ERROR', 'FULL'] });
  });
  assert.equal(result.outcome.outcome, 'error');
  assert.deepEqual(result.outcome.error, { text: 'FULL', line: 'memory FULL at 8000' });
  assert.ok(result.text.length < records.length && records.startsWith(result.text));
  assert.ok(result.text.endsWith('\n'));
  assert.equal(result.outcome.progress.bytesSent, result.text.length);
});

test('an abort stops the send within 0.2 s, in a delay as between bytes', async () => {
  for (const [charDelayMs, lineDelayMs] of [[0, 10_000], [1, 1], [0, 0]]) {
    const result = await inPage(async (image, delays) => {
      const stop = new AbortController();
      const sending = tamso.send(port, image, { flow: 'xonxoff', ...delays }, { signal: stop.signal });
      await port.whenWritten((written) => written.some((w) => w.byte === 0x0a));
      const abortAt = performance.now();
      stop.abort();
      return { sent: await sending, abortAt };
    }, { charDelayMs, lineDelayMs });
    const { sent, abortAt } = result.outcome;
    assert.equal(sent.outcome, 'stopped');
    // A bound on the send's own reaction, generous for a busy machine.
    const late = result.written.filter((w) => w.at > abortAt + 200);
    assert.deepEqual(late, [], `delays ${charDelayMs}/${lineDelayMs}`);
    assert.ok(result.text.length < tamsoSendWrites([]).length);
  }
});

test('a damaged image is refused before the port is opened', async () => {
  const result = await inPage(async (image) => {
    const damaged = image.slice(0, 30);
    try {
      await tamso.send(port, damaged, {});
      return 'sent';
    } catch (error) {
      return { name: error.name, errors: error.errors };
    }
  });
  assert.equal(result.outcome.name, 'SendRefused');
  assert.ok(result.outcome.errors.length > 0);
  assert.equal(result.openedWith, null);
  assert.equal(result.written.length, 0);
});

test('a port whose write fails ends the send with its reason, and nothing is written after it', async () => {
  const result = await inPage(async (image) => {
    port.onWrite = (byte, count) => {
      if (count === 50) throw new Error('the device has been lost');
    };
    try {
      await tamso.send(port, image, {});
      return 'sent';
    } catch (error) {
      return { message: error.message };
    }
  });
  assert.equal(result.outcome.message, 'cannot write: the device has been lost');
  assert.equal(result.written.length, 50);
});
