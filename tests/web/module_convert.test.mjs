// The module's convert, run in chromium, against tamso-convert: the same
// records byte for byte and the same warnings (line and text) for every
// example and a few hundred random programs, at several addresses.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  base64, commandLineMessage, fromBase64, pageForTheseTests, randomSource, runConvert, seededRandom,
} from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');
const randomCount = Number(process.env.TAMSO_WEB_RANDOM_SOURCES ?? 1000);
const seed = Number(process.env.TAMSO_WEB_SEED ?? 31337);

const tested = pageForTheseTests();

// Converts each {bytes, address} in the page with the module.
async function convertInChromium(cases) {
  const answers = await tested.page.evaluate(async (inputs) => {
    const { loadTamso } = await import('/tamso.js');
    const tamso = await loadTamso();
    const decode = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const encode = (bytes) => {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
    return inputs.map(({ bytes, address }) => {
      const { records, warnings } = tamso.convert(decode(bytes), address);
      return { records: encode(records), warnings };
    });
  }, cases.map(({ bytes, address }) => ({ bytes: base64(bytes), address })));
  return answers.map(({ records, warnings }) => ({ records: fromBase64(records), warnings }));
}

// tamso-convert on all of `cases` at one address, in one run; its warnings
// sorted out by file.
function convertWithCommandLine(cases, address) {
  const names = cases.map((_, i) => `source${String(i).padStart(4, '0')}.kvb`);
  names.forEach((name, i) => writeFileSync(join(tested.work.dir, name), cases[i].bytes));
  const run = runConvert(['-a', address, ...names], { cwd: tested.work.dir });
  assert.equal(run.status, 0, run.stderr);
  const stderr = run.stderr;
  return names.map((name) => ({
    name,
    records: new Uint8Array(readFileSync(join(tested.work.dir, name.replace(/\.kvb$/, '.s')))),
    stderr: stderr.split(/(?<=\n)/).filter((line) => line.startsWith(`${name}:`)).join(''),
  }));
}

async function compare(label, cases, address) {
  const expected = convertWithCommandLine(cases, address);
  const actual = await convertInChromium(cases.map((c) => ({ ...c, address })));
  let warned = 0;
  expected.forEach((want, i) => {
    const got = actual[i];
    const what = `${label} ${i} at ${address} (${want.name})`;
    assert.ok(Buffer.from(got.records).equals(Buffer.from(want.records)), `records differ: ${what}`);
    const messages = got.warnings.map((w) => commandLineMessage(want.name, { ...w, severity: 'warning' })).join('');
    assert.equal(messages, want.stderr, `warnings differ: ${what}`);
    warned += got.warnings.length > 0;
  });
  return warned;
}

test('every example converts as tamso-convert converts it', async () => {
  const cases = readdirSync(examples).filter((n) => n.endsWith('.kvb')).map((n) => ({ bytes: readFileSync(join(examples, n)) }));
  assert.ok(cases.length >= 3);
  for (const address of ['$10000', '$8000', '0', '-1', '$FFFFFFF0']) await compare('example', cases, address);
});

test(`${randomCount} random programs (seed ${seed}) convert as tamso-convert converts them`, async () => {
  const random = seededRandom(seed);
  const cases = Array.from({ length: randomCount }, () => ({ bytes: randomSource(random) }));
  const warned = await compare('random program', cases, '$10000');
  // The generator is to reach the warnings, not only clean programs.
  assert.ok(warned > randomCount / 4, `only ${warned} of ${randomCount} programs gave a warning`);
  await compare('random program', cases.slice(0, 40), '$FFFFFF00');
});

test('a script of its own loads the module in node and converts as tamso-convert does', async () => {
  const { loadTamso } = await import(join(process.env.TAMSO_SITE, 'tamso.js'));
  const tamso = await loadTamso();
  const source = join(examples, 'hello.kvb');
  const { records, warnings } = tamso.convert(readFileSync(source), '$8000');
  assert.ok(Buffer.from(records).equals(runConvert(['-a', '$8000', '-o', '-', source]).stdout));
  assert.deepEqual(warnings, []);
  assert.equal(tamso.outputName('my.dir/prog'), 'my.dir/prog.s');
  assert.deepEqual(tamso.parseAddress('0x8000'), { value: 0x8000, outOfRange: false });
  assert.deepEqual(tamso.parseAddress('0x8000', { field: true }), { value: undefined, outOfRange: false });
  assert.deepEqual(tamso.parseAddress('4294967296'), { value: undefined, outOfRange: true });
});
