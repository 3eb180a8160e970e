// The module's source-text rules, run in chromium: the encoding a file is
// shown in, its text encoded back to the very bytes it came from (a
// Shift-JIS file with both codes of some characters too), an edited text
// converted as tamso-convert converts the same bytes, a character the
// encoding cannot hold refused, and the marks counted in the text's units.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { base64, fromBase64, pageForTheseTests, runConvert } from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');
const duplicates = readFileSync(join(import.meta.dirname, '../ui/shift_jis_duplicates.kvb'));

const tested = pageForTheseTests();

// Runs `steps` in the page; it is handed the input, and loads the module
// itself (the page's policy allows no code made from a string).
const inPage = (steps, input) => tested.page.evaluate(steps, input);

const files = {
  'Shift-JIS (sjis.kvb)': { bytes: readFileSync(join(examples, 'sjis.kvb')), encoding: 'Shift_JIS' },
  'Shift-JIS with both codes of some characters': { bytes: duplicates, encoding: 'Shift_JIS' },
  'ASCII only, taken as Shift-JIS': { bytes: Buffer.from('10 PRINT 1\r\n20 END\r\n'), encoding: 'Shift_JIS' },
  'UTF-8': { bytes: Buffer.from('10 PRINT "漢字 ①"\n20 END\n'), encoding: 'UTF-8' },
  'neither (Latin-1)': { bytes: Buffer.from([0x31, 0x30, 0x20, 0x41, 0xe9, 0x20, 0x80, 0x0a]), encoding: 'ISO-8859-1' },
  'a line separator in UTF-8': { bytes: Buffer.from('10 A\u2028B\n'), encoding: 'UTF-8' },
};

test('each file is shown in its encoding, and its text encodes back to its bytes', async () => {
  const answers = await inPage(async (inputs) => {
    const tamso = await (await import('/tamso.js')).loadTamso();
    const decode = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const encode = (bytes) => btoa(String.fromCharCode(...bytes));
    return inputs.map((bytes) => {
      const original = decode(bytes);
      const { text, encoding } = tamso.decodeSource(original);
      const back = tamso.encodeText(text, encoding, { original });
      return { text, encoding, back: back.bytes ? encode(back.bytes) : `unencodable at ${back.unencodable}` };
    });
  }, Object.values(files).map(({ bytes }) => base64(bytes)));
  Object.entries(files).forEach(([name, file], i) => {
    assert.equal(answers[i].encoding, file.encoding, name);
    assert.equal(answers[i].back, base64(file.bytes), `${name}: not the same bytes back`);
  });
  // The editor holds the separator as its stand-in, and Shift-JIS text as characters.
  assert.ok(answers[5].text.includes('\uFDD2'), 'no stand-in for U+2028');
  assert.match(answers[0].text, /こんにち/);
});

test('an edited Shift-JIS text keeps the codes its file used, and converts as tamso-convert converts its bytes', async () => {
  const added = '\r\n60 PRINT "①髙"';
  const answer = await inPage(async ({ bytes, added }) => {
    const tamso = await (await import('/tamso.js')).loadTamso();
    const decode = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const encode = (bytes) => btoa(String.fromCharCode(...bytes));
    const original = decode(bytes);
    const { text, encoding } = tamso.decodeSource(original);
    const edited = tamso.encodeText(text.replace(/\r\n$/, '') + added + '\r\n', encoding, { original });
    const converted = tamso.convert(edited.bytes, '$10000');
    return { encoding, edited: encode(edited.bytes), records: encode(converted.records) };
  }, { bytes: base64(duplicates), added });
  assert.equal(answer.encoding, 'Shift_JIS');
  // ① has one code (NEC row 13, 87 40); 髙 has two, and the file wrote it
  // as the NEC-selected IBM extension (EE E0), not the standard FB FC.
  const expected = Buffer.concat([duplicates.subarray(0, duplicates.length - 2),
    Buffer.from('\r\n60 PRINT "', 'latin1'), Buffer.from([0x87, 0x40, 0xee, 0xe0]), Buffer.from('"\r\n', 'latin1')]);
  assert.equal(answer.edited, base64(expected));
  const file = join(tested.work.dir, 'edited.kvb');
  writeFileSync(file, fromBase64(answer.edited));
  assert.equal(answer.records, base64(runConvert(['-o', '-', file]).stdout));
});

test('a character the encoding cannot hold is refused at its place, and marked', async () => {
  const answer = await inPage(async () => {
    const tamso = await (await import('/tamso.js')).loadTamso();
    return {
      sjis: tamso.encodeText('10 PRINT "é"', 'Shift_JIS'),
      latin1: tamso.encodeText('10 PRINT "漢"', 'ISO-8859-1'),
      utf8: tamso.encodeText('10 PRINT "é漢"', 'UTF-8').bytes?.length,
      marks: tamso.markLine('10 PRINT "é"', { encoding: 'Shift_JIS' }).marks,
    };
  });
  assert.deepEqual(answer.sjis, { unencodable: 10 });
  assert.deepEqual(answer.latin1, { unencodable: 10 });
  assert.equal(answer.utf8, 16);  // é two bytes, 漢 three
  assert.ok(answer.marks.some((m) => m.kind === 'unwritable' && m.from === 10 && m.to === 11), JSON.stringify(answer.marks));
});

test('marks are in the text\'s units, whatever bytes its characters take in the encoding', async () => {
  const marks = await inPage(async () => {
    const tamso = await (await import('/tamso.js')).loadTamso();
    return ['UTF-8', 'Shift_JIS'].map((encoding) =>
      tamso.markLine('20 A$="漢字" \'注', { encoding }).marks.map(({ kind, from, to }) => `${kind} ${from}-${to}`));
  });
  for (const found of marks) assert.deepEqual(found, ['number 0-2', 'literal 6-10', 'comment 11-13']);
});
