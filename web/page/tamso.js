// tamso in JavaScript: the conversion core, built to WebAssembly, behind a
// few plain functions. Every rule is the core's own (the same code as
// tamso-convert's); this module only moves bytes in and out.
//
//   import { loadTamso } from './tamso.js';
//   const tamso = await loadTamso();
//   const { records, warnings } = tamso.convert(bytes, '$8000');
//
// In a browser the .wasm beside this file is fetched; in node it is read
// from the disk. The functions are synchronous once loaded: run large inputs
// in a worker, as the page does. The sending (send) is tamso-send's own, in
// a module of its own (tamso-send.js and .wasm), loaded at the first one.
import createTamsoCore from './tamso-core.js';

// The encodings a source text is shown in, as decodeSource names them.
export const encodings = Object.freeze(['UTF-8', 'Shift_JIS', 'ISO-8859-1']);

// The kinds of marks markLine gives, by their number in the core's list.
// The number of one of `encodings`, as the core's entry points take it.
function encodingNumber(encoding) {
  const number = encodings.indexOf(encoding);
  if (number < 0) throw new RangeError(`no such encoding: ${encoding} (one of ${encodings.join(', ')})`);
  return number;
}

const flows = ['none', 'xonxoff', 'rtscts'];
// The outcomes (past them: the port failed) and phases as
// web/tamso_send_wasm.cpp numbers them.
const sendOutcomes = ['sent', 'stopped', 'error', 'no-prompt'];
const sendPhases = ['before', 'prompt', 'records', 'done', 'listen'];

// A text option of a sending as bytes: a string goes as UTF-8, unchanged.
function optionBytes(value) {
  if (value === undefined || value === null) return new Uint8Array(0);
  return typeof value === 'string' ? utf8.encode(value) : value;
}

// The error texts, each a 32-bit length (little endian) and its bytes, as
// the core unpacks them.
function packTexts(texts) {
  const parts = texts.map(optionBytes);
  const packed = new Uint8Array(parts.reduce((size, part) => size + 4 + part.length, 0));
  const view = new DataView(packed.buffer);
  let at = 0;
  for (const part of parts) {
    view.setUint32(at, part.length, true);
    packed.set(part, at + 4);
    at += 4 + part.length;
  }
  return packed;
}

function delayOption(value, name) {
  const ms = Number(value ?? 0);
  if (!Number.isInteger(ms) || ms < 0 || ms > 3_600_000) throw new RangeError(`${name}: not a number of milliseconds from 0 to 3600000: ${value}`);
  return ms;
}

// Why a sending was not begun: the image's errors ({line, text}).
export class SendRefused extends Error {
  constructor(errors) {
    super(`not sent: ${errors.map(({ line, text }) => (line ? `line ${line}: ` : '') + text).join('; ')}`);
    this.name = 'SendRefused';
    this.errors = errors;
  }
}

const markKinds = ['number', 'literal', 'comment', 'cut', 'skipped', 'unwritable', 'standIn'];
const messageKinds = ['warning', 'error', 'note', 'summary'];

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

async function wasmBytesFromDisk(url) {
  const { readFile } = await import('node:fs/promises');
  return readFile(new URL(url));
}

// Loads the module. `options.wasmBinary` gives the .wasm's bytes where they
// are at hand already; `options.wasmUrl` where to fetch it from;
// `sendWasmBinary` and `sendWasmUrl` likewise for the sending's module.
export async function loadTamso(options = {}) {
  const wasmUrl = options.wasmUrl ?? new URL('tamso-core.wasm', import.meta.url).href;
  const settings = { locateFile: () => wasmUrl };
  if (options.wasmBinary) settings.wasmBinary = options.wasmBinary;
  else if (inNode()) settings.wasmBinary = await wasmBytesFromDisk(wasmUrl);
  return new Tamso(await createTamsoCore(settings), options);
}

function inNode() {
  return typeof process === 'object' && process.versions?.node && typeof window === 'undefined' &&
         typeof self === 'undefined';
}

// Collects what one call sends out: the output in chunks, the messages.
class Collector {
  constructor(onOutput) {
    this.chunks = [];
    this.size = 0;
    this.messages = [];
    this.onOutput = onOutput;
  }
  output(view) {
    const copy = view.slice();
    if (this.onOutput) this.onOutput(copy);
    else {
      this.chunks.push(copy);
      this.size += copy.length;
    }
  }
  message(kind, line, view) {
    this.messages.push({ line, severity: messageKinds[kind], text: fromUtf8.decode(view) });
  }
  bytes() {
    if (this.chunks.length === 1) return this.chunks[0];
    const all = new Uint8Array(this.size);
    let at = 0;
    for (const chunk of this.chunks) {
      all.set(chunk, at);
      at += chunk.length;
    }
    return all;
  }
}

class Tamso {
  #core;
  #loadOptions;
  #sender = null;  // the sending's module, once loading

  constructor(core, loadOptions = {}) {
    this.#core = core;
    this.#loadOptions = loadOptions;
  }

  // Runs `call` with `collector` receiving what the core sends out, and
  // frees the memory `allocations` took.
  #run(collector, allocations, call) {
    const core = this.#core;
    core.tamsoOutput = (view) => collector.output(view);
    core.tamsoMessage = (kind, line, view) => collector.message(kind, line, view);
    try {
      return call();
    } finally {
      for (const pointer of allocations) core._free(pointer);
    }
  }

  // Copies bytes into the module's memory; returns where they are.
  #bytesIn(bytes, allocations) {
    const pointer = this.#core._malloc(Math.max(bytes.length, 1));
    if (!pointer) throw new RangeError('out of memory');
    allocations.push(pointer);
    this.#core.HEAPU8.set(bytes, pointer);
    return pointer;
  }

  #textIn(text, allocations) {
    const bytes = utf8.encode(text);
    return [this.#bytesIn(bytes, allocations), bytes.length];
  }

  // UTF-16 units of `text` in the module's memory.
  #unitsIn(text, allocations) {
    const pointer = this.#core._malloc(Math.max(text.length, 1) * 2);
    if (!pointer) throw new RangeError('out of memory');
    allocations.push(pointer);
    const units = new Uint16Array(this.#core.HEAPU8.buffer, pointer, text.length);
    for (let i = 0; i < text.length; ++i) units[i] = text.charCodeAt(i);
    return pointer;
  }

  #result(i) {
    return new Uint32Array(this.#core.HEAPU8.buffer, this.#core._tamso_results(), 8)[i];
  }

  // Converts a program text (a Uint8Array of its bytes) at `address`, a text
  // as "Dest addr:" takes it: "$" and hexadecimal digits, or a decimal number;
  // any other text converts at $10000 with a warning. Returns the S-record
  // file as `records` (or hands its chunks to `onRecords` as they are made,
  // keeping none) and the warnings ({line, text}; line 0 for the address).
  convert(bytes, address = '$10000', { onRecords } = {}) {
    const collector = new Collector(onRecords);
    const allocations = [];
    return this.#run(collector, allocations, () => {
      const source = this.#bytesIn(bytes, allocations);
      const [addressText, addressSize] = this.#textIn(String(address), allocations);
      this.#core._tamso_convert(source, bytes.length, addressText, addressSize);
      return {
        records: onRecords ? undefined : collector.bytes(),
        warnings: collector.messages.map(({ line, text }) => ({ line, text })),
        storedLines: this.#result(0),
        start: this.#result(1),
        end: this.#result(2),
        invalid: this.#result(3) === 1,
        defaultAddress: this.#result(4) === 1,
      };
    });
  }

  #readBack(image, { list = false, verify = false, force = false, start } = {}) {
    const collector = new Collector();
    const allocations = [];
    return this.#run(collector, allocations, () => {
      const text = this.#bytesIn(image, allocations);
      const hasStart = start !== undefined && start !== null;
      const ok = this.#core._tamso_read_back(text, image.length, list, verify, force, hasStart,
                                             hasStart ? start >>> 0 : 0) === 1;
      const summary = collector.messages.find((m) => m.severity === 'summary');
      return {
        ok,
        messages: collector.messages.filter((m) => m.severity !== 'summary'),
        summary: summary?.text ?? null,
        listing: list ? collector.bytes() : undefined,
        records: this.#result(0),
        storedLines: this.#result(1),
        start: this.#result(2),
        errorCount: this.#result(4),
      };
    });
  }

  // The program an S-record image holds, as `tamso-convert --list` prints
  // it: `listing` its bytes (empty for a damaged image unless `force`),
  // `messages` ({line, severity, text}) what it says on standard error, `ok`
  // whether the image is sound. `start` is the image's start as -a names it.
  list(image, { force = false, start } = {}) {
    return this.#readBack(image, { list: true, force, start });
  }

  // The check of `tamso-convert --verify`: `messages` the errors and notes,
  // `summary` the line a sound image gets ("N records, N stored lines,
  // $START-$END"), null for a damaged one.
  verify(image, { start } = {}) {
    return this.#readBack(image, { verify: true, start });
  }

  // The output's name for a source's name, as tamso-convert names it:
  // "prog.kvb" gives "prog.s".
  outputName(name) {
    const collector = new Collector();
    const allocations = [];
    return this.#run(collector, allocations, () => {
      const [text, size] = this.#textIn(name, allocations);
      this.#core._tamso_output_name(text, size);
      return fromUtf8.decode(collector.bytes());
    });
  }

  // An address as the command line's -a takes it ("0x8000", "$8000",
  // "32768", "-1"): {value} (0 to 0xFFFFFFFF), or {value: undefined,
  // outOfRange} for a text that is no address (outOfRange: of the right form
  // but past the range). With {field: true}, as "Dest addr:" reads it ("$"
  // and decimal only).
  parseAddress(text, { field = false } = {}) {
    const allocations = [];
    return this.#run(new Collector(), allocations, () => {
      const [pointer, size] = this.#textIn(String(text), allocations);
      const answer = field ? this.#core._tamso_read_field_address(pointer, size)
                           : this.#core._tamso_read_user_address(pointer, size);
      return answer === 1 ? { value: this.#result(0), outOfRange: false }
                          : { value: undefined, outOfRange: answer === 2 };
    });
  }

  // What the conversion will make of one line of the editor's text (without
  // its line break): `program` for a line that becomes a stored line, and
  // `marks`, each {kind, from, to} in the string's UTF-16 units: "number",
  // "literal" (quotes included), "comment", "cut" (what a stored line cannot
  // hold), "skipped" (a line that gives no stored line), "unwritable" (a
  // character `encoding` cannot hold), "standIn" (a stand-in for U+2028 or
  // U+2029, which decodeSource puts in their place). `encoding`: the text's
  // (one of `encodings`); `firstLine`: the text's first line, whose byte
  // order mark is no part of it.
  markLine(text, { firstLine = false, encoding = 'UTF-8' } = {}) {
    const allocations = [];
    return this.#run(new Collector(), allocations, () => {
      const units = this.#unitsIn(text, allocations);
      const pointer = this.#core._tamso_mark_line(units, text.length, firstLine ? 1 : 0, encodingNumber(encoding));
      const count = this.#result(0);
      const program = this.#result(1) === 1;
      const found = new Int32Array(this.#core.HEAPU8.buffer, pointer, count);
      const marks = [];
      for (let i = 0; i < count; i += 3) marks.push({ kind: markKinds[found[i]], from: found[i + 1], to: found[i + 2] });
      return { program, marks };
    });
  }

  // The text of a source file's bytes as the editor shows it, and the
  // encoding it was read in (one of `encodings`).
  decodeSource(bytes) {
    const collector = new Collector();
    const allocations = [];
    return this.#run(collector, allocations, () => {
      this.#core._tamso_decode_source(this.#bytesIn(bytes, allocations), bytes.length);
      const text = new TextDecoder('utf-16le').decode(collector.bytes());
      return { text, encoding: encodings[this.#result(0)] };
    });
  }

  // The bytes of an edited text in `encoding`: {bytes}, or {unencodable}
  // with the index of the first character the encoding cannot hold.
  // `original`: the file's bytes the text was read from, whose codes a
  // Shift-JIS text keeps for the characters that have two.
  encodeText(text, encoding, { original } = {}) {
    const collector = new Collector();
    const allocations = [];
    return this.#run(collector, allocations, () => {
      const units = this.#unitsIn(text, allocations);
      const from = original ? this.#bytesIn(original, allocations) : 0;
      const at = this.#core._tamso_encode_text(units, text.length, encodingNumber(encoding), from,
                                               original ? original.length : 0);
      return at < 0 ? { bytes: collector.bytes() } : { unencodable: at };
    });
  }

  // The bytes a text for the line stands for, in tamso-send's C escapes
  // (\r, \n, \t, \xHH, \\), or null for a text with a bad escape.
  parseEscapes(text) {
    const collector = new Collector();
    const allocations = [];
    return this.#run(collector, allocations, () => {
      const [pointer, size] = this.#textIn(String(text), allocations);
      return this.#core._tamso_parse_escapes(pointer, size) === 1 ? collector.bytes() : null;
    });
  }

  // Sends an S-record image (a Uint8Array) to a board over `port`, a
  // SerialPort of Web Serial or an object like one, as tamso-send sends it:
  // by tamso-send's own session, in the sending's module (tamso-send.wasm,
  // loaded at the first sending). See the README for the options and the
  // result.
  async send(port, image, options = {}, { onProgress, onReceived, signal } = {}) {
    const flow = options.flow ?? 'none';
    if (!flows.includes(flow)) throw new RangeError(`flow: one of ${flows.join(', ')}, not ${flow}`);
    const charDelayMs = delayOption(options.charDelayMs, 'charDelayMs');
    const lineDelayMs = delayOption(options.lineDelayMs, 'lineDelayMs');
    const expectTimeoutMs = delayOption(options.expectTimeoutMs ?? 10_000, 'expectTimeoutMs');
    const sender = await (this.#sender ??= loadSender(this.#loadOptions));
    return sender.send(port, image, { ...options, flow, charDelayMs, lineDelayMs, expectTimeoutMs },
                       { onProgress, onReceived, signal });
  }
}

// The sending's module: tamso-send's session, run under Asyncify over a
// SerialLine.
async function loadSender(options) {
  const wasmUrl = options.sendWasmUrl ?? new URL('tamso-send.wasm', import.meta.url).href;
  const settings = { locateFile: () => wasmUrl };
  if (options.sendWasmBinary) settings.wasmBinary = options.sendWasmBinary;
  else if (inNode()) settings.wasmBinary = await wasmBytesFromDisk(wasmUrl);
  const { default: createTamsoSend } = await import('./tamso-send.js');
  return new Sender(await createTamsoSend(settings));
}

// Web Serial's port as the sending's module sees it (through
// core/serial/serial_port_web.cpp): a reader loop queues what arrives, which
// read() takes at once; write(), wait() and drain() are promises the module
// awaits, each ended at once by stop(). A failure of the line is kept as
// `failure`, its text, and told by -1 (by null from read(), once all that
// came before it is taken).
class SerialLine {
  constructor(port, reader, writer) {
    this.port = port;
    this.reader = reader;
    this.writer = writer;
    this.chunks = [];
    this.failure = null;
    this.failed = null;  // the failure itself
    this.stopped = false;
    this.wake = null;
    this.stopping = new Promise((resolve) => { this.endWaits = resolve; });
  }

  // Reads until the reader is released, waking the wait under way.
  readAll() {
    return (async () => {
      try {
        for (;;) {
          const { value, done } = await this.reader.read();
          if (done) break;
          if (value.length > 0) this.chunks.push(value);
          this.#wakeUp(1);
        }
      } catch (failure) {
        if (!this.stopped) this.#fail(failure);
      }
      this.#wakeUp(1);
    })();
  }

  inputReady() {
    return this.chunks.length > 0 || this.failure !== null;
  }

  read(size) {
    if (this.chunks.length === 0) return this.failure === null ? new Uint8Array(0) : null;
    const taken = new Uint8Array(Math.min(size, this.chunks.reduce((sum, chunk) => sum + chunk.length, 0)));
    let at = 0;
    while (at < taken.length) {
      const chunk = this.chunks[0];
      const part = chunk.subarray(0, taken.length - at);
      taken.set(part, at);
      at += part.length;
      if (part.length === chunk.length) this.chunks.shift();
      else this.chunks[0] = chunk.subarray(part.length);
    }
    return taken;
  }

  // 1 on an arrival (or one waiting already), 0 after `ms` or on the stop.
  wait(ms) {
    if (this.inputReady()) return Promise.resolve(1);
    if (this.stopped || !(ms > 0)) return Promise.resolve(0);
    return new Promise((resolve) => {
      const timer = ms === Infinity ? undefined : setTimeout(() => this.#wakeUp(0), Math.ceil(ms));
      this.wake = (answer) => {
        clearTimeout(timer);
        resolve(answer);
      };
    });
  }

  async write(bytes) {
    if (this.stopped) return bytes.length;
    try {
      const writing = this.writer.write(bytes);
      writing.catch(() => {});  // once stopped, nobody waits for it
      await Promise.race([writing, this.stopping]);
      return bytes.length;
    } catch (failure) {
      return this.#fail(failure);
    }
  }

  async drain() {
    try {
      await Promise.race([this.writer.ready, this.stopping]);
      return this.stopped ? 0 : 1;
    } catch (failure) {
      return this.#fail(failure);
    }
  }

  // `line` 0: DTR raised or lowered; 1: a BREAK of a quarter second.
  async signal(line, raised) {
    try {
      if (line === 0) {
        await this.port.setSignals({ dataTerminalReady: raised });
      } else {
        await this.port.setSignals({ break: true });
        await Promise.race([new Promise((resolve) => setTimeout(resolve, 250)), this.stopping]);
        await this.port.setSignals({ break: false });
      }
      return 0;
    } catch (failure) {
      return this.#fail(failure);
    }
  }

  stop() {
    this.stopped = true;
    this.endWaits();
    this.#wakeUp(0);
  }

  #fail(failure) {
    this.failed ??= failure;
    this.failure ??= failure?.message ?? String(failure);
    return -1;
  }

  #wakeUp(answer) {
    const wake = this.wake;
    this.wake = null;
    wake?.(answer);
  }
}

// The sending's module, one sending at a time (its Asyncify has one stack).
class Sender {
  #core;
  #busy = false;

  constructor(core) {
    this.#core = core;
  }

  async send(port, image, options, { onProgress, onReceived, signal }) {
    if (this.#busy) throw new Error('a sending is under way already');
    this.#busy = true;
    const core = this.#core;
    const allocations = [];
    const bytesIn = (bytes) => {
      const pointer = core._malloc(Math.max(bytes.length, 1));
      if (!pointer) throw new RangeError('out of memory');
      allocations.push(pointer);
      core.HEAPU8.set(bytes, pointer);
      return pointer;
    };
    let line = null;
    let reading = Promise.resolve();
    const stop = () => line?.stop();
    try {
      const imageAt = bytesIn(image);
      const refusal = new Collector();
      core.tamsoMessage = (kind, at, view) => refusal.message(kind, at, view);
      if (core._tamso_send_check(imageAt, image.length) !== 1) {
        throw new SendRefused(refusal.messages.map(({ line: at, text }) => ({ line: at, text })));
      }
      const before = optionBytes(options.before);
      const hasExpect = options.expect !== undefined && options.expect !== null && options.expect !== '';
      const expect = optionBytes(hasExpect ? options.expect : '');
      const packed = packTexts(options.error === undefined ? [] : [options.error].flat());
      const insteadCount = core._malloc(8);
      allocations.push(insteadCount);
      const args = [imageAt, image.length, flows.indexOf(options.flow), options.baud ?? 9600, options.charDelayMs,
                    options.lineDelayMs, bytesIn(before), before.length, hasExpect ? 1 : 0, bytesIn(expect),
                    expect.length, options.expectTimeoutMs, bytesIn(packed), packed.length, insteadCount];

      if (!port.readable || !port.writable) {
        await port.open({ baudRate: options.baud ?? 9600, flowControl: options.flow === 'rtscts' ? 'hardware' : 'none' });
      }
      const signals = {};
      if (options.dtr !== undefined) signals.dataTerminalReady = Boolean(options.dtr);
      if (options.rts !== undefined) signals.requestToSend = Boolean(options.rts);
      if (Object.keys(signals).length > 0) await port.setSignals(signals);
      line = new SerialLine(port, port.readable.getReader(), port.writable.getWriter());
      signal?.addEventListener('abort', stop);
      if (signal?.aborted) stop();
      reading = line.readAll();

      let lastProgress = '';
      let progress = null;
      const answer = new Collector();
      core.tamsoLine = line;
      core.tamsoShown = (bytes) => onReceived?.(bytes);
      core.tamsoMessage = (kind, at, view) => answer.message(kind, at, view);
      core.tamsoProgress = (reported) => {
        progress = { ...reported, phase: sendPhases[reported.phase] };
        const key = JSON.stringify(progress);
        if (key !== lastProgress) onProgress?.(progress);
        lastProgress = key;
      };
      const outcome = await core.ccall('tamso_send_run', 'number', args.map(() => 'number'), args, { async: true });
      if (outcome === sendOutcomes.length) {
        throw new Error(answer.messages[0]?.text ?? 'the port failed', { cause: line.failed ?? undefined });
      }
      const result = { outcome: sendOutcomes[outcome], progress };
      const [first, second] = answer.messages;
      if (result.outcome === 'error') result.error = { text: first.text, line: second.text };
      if (result.outcome === 'no-prompt') {
        result.instead = { text: first.text, count: new Float64Array(core.HEAPU8.buffer, insteadCount, 1)[0] };
      }
      return result;
    } finally {
      signal?.removeEventListener('abort', stop);
      if (line) {
        line.stopped = true;  // what is still read goes nowhere
        try {
          line.reader.releaseLock();
        } catch {
          // a reader whose read is still pending on an older chromium: cancelled instead
          await line.reader.cancel().catch(() => {});
        }
        await reading;
        line.writer.releaseLock();
      }
      core.tamsoLine = null;
      for (const pointer of allocations) core._free(pointer);
      this.#busy = false;
    }
  }
}
