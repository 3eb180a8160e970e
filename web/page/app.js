// The page: open a program text, see and edit it with the conversion's
// marks, convert it to a download, read an S-record file back, send an
// image to a board over Web Serial. The work is done by the core in
// WebAssembly (in a worker, but the sending); the page only shows it.
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { EditorState } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, drawSelection, highlightSpecialChars, keymap, lineNumbers } from '@codemirror/view';
import { loadTamso } from './tamso.js';

const $ = (id) => document.getElementById(id);

// The worker's answers, by the id of the request; a conversion's records
// come before its answer, in pieces, to the request's onPiece.
let worker = null;
const waiting = new Map();
let nextId = 0;
function startWorker() {
  worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = ({ data }) => {
    const request = waiting.get(data.id);
    if (data.piece !== undefined) return request.onPiece(data.piece);
    waiting.delete(data.id);
    if (data.error !== undefined) request.reject(new Error(data.error));
    else request.resolve(data.answer);
  };
}
startWorker();
function ask(job, request, transfer = [], onPiece = () => {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject, onPiece });
    worker.postMessage({ ...request, job, id }, transfer);
  });
}

// Stops whatever the worker is doing (its calls into the core cannot be
// interrupted, so it goes) and starts another; every request waiting fails.
function stopWorker() {
  worker.terminate();
  for (const { reject } of waiting.values()) reject(new Error('stopped'));
  waiting.clear();
  startWorker();
}

// The marks of the lines in view come from the core on this thread: a
// screenful of lines costs little, and they follow every keystroke.
const tamso = await loadTamso();

const markClass = Object.fromEntries(
  ['number', 'literal', 'comment', 'cut', 'skipped', 'unwritable', 'standIn'].map((kind) => [kind, Decoration.mark({ class: `m-${kind}` })]),
);

function marksInView(view) {
  const ranges = [];
  for (const { from, to } of view.visibleRanges) {
    for (let at = from; at <= to;) {
      const line = view.state.doc.lineAt(at);
      for (const mark of tamso.markLine(line.text, { firstLine: line.number === 1, encoding: opened?.encoding ?? 'UTF-8' }).marks) {
        ranges.push(markClass[mark.kind].range(line.from + mark.from, line.from + mark.to));
      }
      at = line.to + 1;
    }
  }
  return Decoration.set(ranges, true);
}

const conversionMarks = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = marksInView(view);
    }
    update(update) {
      if (update.docChanged || update.viewportChanged) this.decorations = marksInView(update.view);
    }
  },
  { decorations: (plugin) => plugin.decorations },
);

// The file open now: its name, bytes, the encoding its text is shown in, and
// whether the editor still holds that text unchanged.
let opened = null;

// In a shadow root of its own, whose style sheets the page's policy allows.
const editorRoot = $('editor').attachShadow({ mode: 'open' });
const editorStyle = document.createElement('link');
editorStyle.rel = 'stylesheet';
editorStyle.href = 'editor.css';
editorRoot.append(editorStyle);
const editor = new EditorView({
  root: editorRoot,
  parent: editorRoot,
  state: EditorState.create({
    extensions: [
      lineNumbers(), highlightSpecialChars(), drawSelection(), history(),
      keymap.of([...defaultKeymap, ...historyKeymap]), conversionMarks,
      EditorView.updateListener.of((update) => {
        if (update.docChanged && opened) opened.edited = true;
      }),
    ],
  }),
});

function setStatus(text, kind = '') {
  $('status').textContent = text;
  $('status').className = kind;
}

function listMessages(list, messages, format) {
  const shown = 1000;
  list.replaceChildren(...messages.slice(0, shown).map((message) => {
    const item = document.createElement('li');
    item.textContent = format(message);
    return item;
  }));
  if (messages.length > shown) {
    const more = document.createElement('li');
    more.textContent = `and ${messages.length - shown} more`;
    list.append(more);
  }
}

const lineText = ({ line, text, severity }) => `${line > 0 ? `line ${line}: ` : ''}${severity ? `${severity}: ` : ''}${text}`;

async function openFile(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  $('convert').disabled = true;
  setStatus('');
  $('warnings').replaceChildren();
  const { text, encoding } = await ask('open', { bytes: bytes.slice() });
  opened = { name: file.name, bytes, encoding, edited: false };
  editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: text } });
  opened.edited = false;
  $('path').textContent = file.name;
  $('path').title = `Encoding: ${encoding}`;
  $('convert').disabled = false;
  document.body.dataset.opened = file.name;
}

// Offers `blob` as a download named `name`.
function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Where a conversion's records go. The worker's answer has them as a File of
// its spool (answer.records), or sent them before it, a piece (a Blob) at a
// time, to add(piece). finish(answer) then gives the records as a Blob (for
// "send"); cancel() leaves nothing behind.
//
// A file chosen through the File System Access API (Chrome, Edge): the
// browser writes to a copy of its own, which takes the file's place only at
// close(); abort() leaves the file as it was.
async function fileTarget(handle) {
  const writable = await handle.createWritable();
  let written = Promise.resolve();
  let cancelled = false;
  let onCancel;
  const cancelling = new Promise((resolve) => { onCancel = resolve; });
  const write = (blob) => {
    written = written.then(() => writable.write(blob));
    written.catch(() => {});  // seen by finish(), or dropped by cancel()
  };
  return {
    add: write,
    async finish(answer) {
      if (answer.records) write(answer.records);
      await Promise.race([written, cancelling]);
      if (cancelled) throw new Error('stopped');
      await writable.close();
      return handle.getFile();
    },
    async cancel() {
      if (cancelled) return;
      cancelled = true;
      onCancel();
      await writable.abort().catch(() => {});
    },
  };
}

// A download, where that API is missing: the spool's File, or one Blob made
// of the pieces; neither is in memory here.
function downloadTarget(name) {
  let pieces = [];
  let cancelled = false;
  return {
    add: (piece) => pieces.push(piece),
    async finish(answer) {
      if (cancelled) throw new Error('stopped');
      const records = answer.records ?? new Blob(pieces, { type: 'application/octet-stream' });
      download(records, name);
      return records;
    },
    async cancel() {
      cancelled = true;
      pieces = [];
    },
  };
}

// The spools of the worker (see worker.js). The one whose File is the last
// conversion's download is kept, for "send" and for the download itself,
// under a lock of its name that the browser lets go with the page; the
// others go, and so do those of pages closed since. One being written is
// locked by its sync access handle, and stays.
const kept = { name: null, release: () => {}, released: Promise.resolve() };
async function keepSpool(name) {
  kept.release();
  await kept.released;
  kept.name = name;
  kept.release = () => {};
  if (!name) return;
  const holding = new Promise((resolve) => { kept.release = resolve; });
  kept.released = navigator.locks.request(name, () => holding);
}
async function removeSpools() {
  try {
    const folder = await navigator.storage.getDirectory();
    for await (const name of folder.keys()) {
      if (!name.startsWith('records-') || name === kept.name) continue;
      await navigator.locks.request(name, { ifAvailable: true }, (lock) => lock && folder.removeEntry(name).catch(() => {}));
    }
  } catch {
    // no private folder or no locks here: no spools either
  }
}

// Where the records are to go: a file the user names now (asked first, while
// the click lets the page open the browser's dialog), or a download. Null
// when the user chose no file.
async function chooseTarget(name) {
  if (typeof window.showSaveFilePicker !== 'function') return downloadTarget(name);
  let handle;
  try {
    handle = await window.showSaveFilePicker({ suggestedName: name, id: 'records' });
  } catch (error) {
    if (error.name === 'AbortError') return null;
    throw error;
  }
  return fileTarget(handle);
}

let conversion = null;  // {stop()} while a conversion is under way

async function convert() {
  if (!opened || $('convert').disabled) return;
  $('convert').disabled = true;
  let target = null;
  let stopped = false;
  try {
    const name = tamso.outputName(opened.name);
    target = await chooseTarget(name);
    if (!target) {
      setStatus('not converted: no file chosen', 'refused');
      return;
    }
    let working = true;
    conversion = {
      stop() {
        stopped = true;
        if (working) stopWorker();
        target.cancel();
      },
    };
    $('stop-convert').disabled = false;
    setStatus('converting…');
    const request = { address: $('address').value, name: opened.name };
    if (opened.edited) Object.assign(request, { text: editor.state.doc.toString(), encoding: opened.encoding, original: opened.bytes.slice() });
    else request.bytes = opened.bytes.slice();
    const answer = await ask('convert', request, request.bytes ? [request.bytes.buffer] : [], (piece) => target.add(piece));
    working = false;
    if (answer.unencodable !== undefined) {
      await target.cancel();
      setStatus(`not converted: a character ${opened.encoding} cannot hold, on line ${editor.state.doc.lineAt(answer.unencodable).number}`, 'refused');
      return;
    }
    if (!stopped) setStatus('saving…');
    const records = await target.finish(answer);
    // A file saved is the records now; a download's spool is kept as them.
    keepSpool(records === answer.records ? answer.spool : null).then(removeSpools);
    listMessages($('warnings'), answer.warnings, lineText);
    converted = { name: records.name || name, blob: records };
    showWhatIsSent();
    setStatus(answer.invalid ? 'convert result is invalid.' : 'convert done.', answer.invalid ? 'invalid' : '');
    document.body.dataset.converted = name;
  } catch (error) {
    await target?.cancel();
    removeSpools();
    if (stopped) setStatus('convert stopped.', 'refused');
    else setStatus(`not converted: ${error.message}`, 'refused');
  } finally {
    conversion = null;
    $('convert').disabled = false;
    $('stop-convert').disabled = true;
  }
}

async function readBack(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  $('image-name').textContent = file.name;
  let check, listing;
  try {
    ({ check, listing } = await ask('readBack', { bytes, force: $('force').checked }, [bytes.buffer]));
  } catch (error) {
    $('check').textContent = `not read back: ${error.message}`;
    $('check').className = 'damaged';
    return;
  }
  $('check').textContent = check.ok ? check.summary : `${check.errorCount} error${check.errorCount === 1 ? '' : 's'}`;
  $('check').className = check.ok ? 'sound' : 'damaged';
  // The check's messages, then what the listing adds (its own errors).
  const seen = new Set(check.messages.map(lineText));
  const messages = [...check.messages, ...listing.messages.filter((m) => !seen.has(lineText(m)))];
  listMessages($('image-messages'), messages, lineText);
  $('listing').textContent = listing.text;
  document.body.dataset.readBack = `${file.name} ${++readBacks}`;
}

let lastImage = null;
let readBacks = 0;
$('open').addEventListener('change', () => $('open').files[0] && openFile($('open').files[0]));
$('image').addEventListener('change', () => {
  lastImage = $('image').files[0];
  if (lastImage) readBack(lastImage);
});
$('force').addEventListener('change', () => lastImage && readBack(lastImage));
$('convert').addEventListener('click', convert);
$('stop-convert').addEventListener('click', () => conversion?.stop());
$('address').addEventListener('keydown', (event) => event.key === 'Enter' && convert());

// A file dropped anywhere on the page is opened as "open" opens it.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  const file = event.dataTransfer?.files[0];
  if (file) openFile(file);
});

// --- sending to a board over Web Serial -------------------------------------
// The module's send does all a sending is (its rules are the core's); the
// page gathers the options, shows the progress and, after it, lets the user
// talk with the board's monitor.

let port = null;
let converted = null;  // the records of the last conversion: {name, blob}
let chosenImage = null;
let sending = null;    // the AbortController of the sending under way
const terminal = { reader: null, done: Promise.resolve() };
const boardText = new TextDecoder('latin1');

function setSendStatus(text, kind = '') {
  $('send-status').textContent = text;
  $('send-status').className = kind;
}

function imageToSend() {
  if (chosenImage) return { name: chosenImage.name, blob: chosenImage };
  return converted;
}

function showWhatIsSent() {
  const image = imageToSend();
  $('send-what').textContent = image ? image.name : 'the records of the last conversion, or an image chosen';
  $('send').disabled = !image || !port || sending !== null;
}

function showFromBoard(bytes) {
  const pane = $('terminal');
  pane.textContent += boardText.decode(bytes, { stream: true });
  pane.scrollTop = pane.scrollHeight;
}

async function choosePort() {
  if (!navigator.serial) {
    setSendStatus('this browser has no Web Serial (Chrome and Edge have it)', 'refused');
    return;
  }
  try {
    const chosen = await navigator.serial.requestPort();
    await stopTerminal();
    if (port && port !== chosen && port.readable) await port.close().catch(() => {});
    port = chosen;
    const info = port.getInfo?.() ?? {};
    $('port-name').textContent = info.usbVendorId === undefined
      ? 'port chosen'
      : `USB ${info.usbVendorId.toString(16).padStart(4, '0')}:${(info.usbProductId ?? 0).toString(16).padStart(4, '0')}`;
    showWhatIsSent();
  } catch (error) {
    if (error.name !== 'NotFoundError') setSendStatus(`no port: ${error.message}`, 'refused');
  }
}

// A field's text for the line in C escapes (as tamso-send's options take
// it), as bytes; throws for a bad escape.
function lineBytes(id, label) {
  const text = $(id).value;
  const bytes = tamso.parseEscapes(text);
  if (!bytes) throw new Error(`${label}: a backslash must start \\r, \\n, \\t, \\xHH or \\\\`);
  return bytes;
}

function sendOptions() {
  const options = {
    baud: Number($('baud').value),
    flow: $('flow').value,
    charDelayMs: Number($('char-delay').value || 0),
    lineDelayMs: Number($('line-delay').value || 0),
    before: lineBytes('before', 'load command'),
  };
  if ($('expect').value !== '') options.expect = lineBytes('expect', 'prompt');
  if ($('error-text').value !== '') options.error = lineBytes('error-text', 'error text');
  return options;
}

function showProgress(progress) {
  $('send-progress').max = Math.max(progress.bytesTotal, 1);
  $('send-progress').value = progress.bytesSent;
  const where = { before: 'sending the load command', prompt: 'waiting for the prompt', records: 'sending', done: '' }[progress.phase];
  setSendStatus(`${where}${progress.paused ? ' (paused by the board)' : ''} ${progress.linesSent} of ${progress.linesTotal} records`);
}

const outcomeText = {
  sent: () => 'sent.',
  stopped: () => 'stopped.',
  error: (result) => `the board said "${result.error.line}": stopped.`,
  'no-prompt': (result) => `no prompt from the board; it sent ${result.instead.count} bytes. Nothing sent.`,
};

async function send() {
  const image = imageToSend();
  if (!image || !port || sending) return;
  let options;
  try {
    options = sendOptions();
  } catch (error) {
    setSendStatus(error.message, 'refused');
    return;
  }
  sending = new AbortController();
  showWhatIsSent();
  $('stop').disabled = false;
  await stopTerminal();
  try {
    const bytes = new Uint8Array(await image.blob.arrayBuffer());
    const result = await tamso.send(port, bytes, options,
                                    { onProgress: showProgress, onReceived: showFromBoard, signal: sending.signal });
    setSendStatus(`${result.progress.linesSent} of ${result.progress.linesTotal} records: ${outcomeText[result.outcome](result)}`,
                  result.outcome === 'sent' ? '' : 'refused');
    document.body.dataset.sent = result.outcome;
  } catch (error) {
    setSendStatus(`not sent: ${error.message}`, 'refused');
    document.body.dataset.sent = 'refused';
  } finally {
    sending = null;
    $('stop').disabled = true;
    showWhatIsSent();
    startTerminal();  // on the port as the send left it, open or not
  }
}

// The terminal after a sending: what the board says shown as it comes,
// the keys typed in the pane sent to it as they are.
function startTerminal() {
  if (!port?.readable || terminal.reader) return;
  const reader = port.readable.getReader();
  terminal.reader = reader;
  terminal.done = (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        showFromBoard(value);
      }
    } catch {
      // the reader was let go, or the port went
    }
  })();
  document.body.dataset.terminal = 'on';
  $('terminal').focus();
}

async function stopTerminal() {
  const reader = terminal.reader;
  if (!reader) return;
  terminal.reader = null;
  try {
    reader.releaseLock();
  } catch {
    await reader.cancel().catch(() => {});
  }
  await terminal.done;
  document.body.dataset.terminal = 'off';
}

const namedKeys = { Enter: '\r', Backspace: '\b', Tab: '\t', Escape: '\x1b' };

// The byte a key stands for, or null for a key that sends nothing.
function keyByte(event) {
  if (event.ctrlKey && !event.altKey && event.key.length === 1) {
    const code = event.key.toUpperCase().charCodeAt(0);
    return code >= 0x40 && code <= 0x5f ? code & 0x1f : null;
  }
  if (event.altKey || event.metaKey) return null;
  const named = namedKeys[event.key];
  if (named) return named.charCodeAt(0);
  if (event.key.length === 1 && event.key.charCodeAt(0) < 0x100) return event.key.charCodeAt(0);
  return null;
}

// Keys go out one after another, each once the one before has been written.
let keysWritten = Promise.resolve();
$('terminal').addEventListener('keydown', (event) => {
  const byte = keyByte(event);
  if (byte === null || !terminal.reader) return;
  event.preventDefault();
  keysWritten = keysWritten.then(async () => {
    if (!port?.writable || sending) return;
    const writer = port.writable.getWriter();
    try {
      await writer.write(Uint8Array.of(byte));
    } finally {
      writer.releaseLock();
    }
  }).catch((error) => setSendStatus(`the key was not sent: ${error.message}`, 'refused'));
});

$('choose-port').addEventListener('click', choosePort);
$('send').addEventListener('click', send);
$('stop').addEventListener('click', () => sending?.abort());
$('send-image').addEventListener('change', () => {
  chosenImage = $('send-image').files[0] ?? null;
  showWhatIsSent();
});

removeSpools();
// Kept for offline use once loaded.
if ('serviceWorker' in navigator) navigator.serviceWorker.register('sw.js');
document.body.dataset.ready = 'yes';
