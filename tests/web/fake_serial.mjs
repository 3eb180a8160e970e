// A stand-in for Web Serial's SerialPort, put into the page by the tests:
// headless chromium lists no port and its chooser never answers. It keeps
// each byte written with the time its write began (performance.now()), and
// says what a test asks it to (XOFF, XON, a prompt, an error answer).

// Runs in the page (handed to page.evaluate): defines FakeSerialPort there.
export function installFakeSerial() {
  class FakeSerialPort {
    constructor() {
      this.written = [];  // {byte, at}
      this.said = [];     // {bytes, at}
      this.openedWith = null;
      this.signals = [];
      this.readable = null;
      this.writable = null;
      this.onWrite = null;  // (byte, count) after each byte, to answer at once
      this.waiters = [];    // {holds, resolve}: whenWritten's, not yet met
    }

    // Resolves once what was written (the list of {byte, at}) makes `holds`
    // true: at once, or at the write that does.
    whenWritten(holds) {
      return new Promise((resolve) => {
        if (holds(this.written)) resolve();
        else this.waiters.push({ holds, resolve });
      });
    }

    async open(options) {
      if (this.readable) throw new DOMException('The port is already open.', 'InvalidStateError');
      this.openedWith = options;
      this.readable = new ReadableStream({ start: (controller) => { this.controller = controller; } });
      this.writable = new WritableStream({ write: (chunk) => this.#take(chunk) });
    }

    async setSignals(signals) {
      this.signals.push(signals);
    }

    async close() {
      this.readable = null;
      this.writable = null;
    }

    say(bytes) {
      const chunk = typeof bytes === 'string' ? Uint8Array.from(bytes, (c) => c.charCodeAt(0)) : bytes;
      this.said.push({ bytes: chunk, at: performance.now() });
      this.controller.enqueue(chunk);
    }

    writtenText() {
      return String.fromCharCode(...this.written.map((w) => w.byte));
    }

    #take(chunk) {
      const at = performance.now();
      for (const byte of chunk) {
        this.written.push({ byte, at });
        this.onWrite?.(byte, this.written.length);
      }
      this.waiters = this.waiters.filter(({ holds, resolve }) => (holds(this.written) ? (resolve(), false) : true));
      // As a real line, a write ends a little later, in a task of its own.
      return new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
    }
  }
  window.FakeSerialPort = FakeSerialPort;
}
