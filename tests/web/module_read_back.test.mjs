// The module's list and verify, run in chromium, against tamso-convert
// --list, --list --force and --verify on sound and damaged images: the same
// listing, the same messages in the same order, the same verdict.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  base64, commandLineMessage, fromBase64, pageForTheseTests, randomSource, runConvert, seededRandom,
} from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');
const seed = Number(process.env.TAMSO_WEB_SEED ?? 4711);

const tested = pageForTheseTests();

// The ways an image is damaged: each takes the image's lines and a random
// generator and gives the damaged text.
const damages = {
  sound: (lines) => lines.join(''),
  truncated: (lines, random) => {
    const text = lines.join('');
    return text.slice(0, 1 + random.below(text.length - 1));
  },
  'digit flipped': (lines, random) => {
    const i = random.below(lines.length);
    const line = lines[i];
    const at = 1 + random.below(line.trimEnd().length - 1);
    const digits = '0123456789ABCDEF'.replace(line[at], '');
    return [...lines.slice(0, i), line.slice(0, at) + digits[random.below(digits.length)] + line.slice(at + 1),
            ...lines.slice(i + 1)].join('');
  },
  'record dropped': (lines, random) => {
    const i = random.below(lines.length);
    return [...lines.slice(0, i), ...lines.slice(i + 1)].join('');
  },
};

function images(random) {
  const sources = readdirSync(examples).filter((n) => n.endsWith('.kvb')).map((n) => readFileSync(join(examples, n)));
  for (let i = 0; i < 12; ++i) sources.push(randomSource(random));
  return sources.map((bytes, i) => {
    const name = `program${i}.kvb`;
    writeFileSync(join(tested.work.dir, name), bytes);
    const run = runConvert(['-q', '-o', '-', name], { cwd: tested.work.dir });
    assert.equal(run.status, 0, run.stderr);
    return run.stdout.toString('latin1').split(/(?<=\n)/);
  });
}

async function readBackInChromium(cases) {
  return tested.page.evaluate(async (inputs) => {
    const { loadTamso } = await import('/tamso.js');
    const tamso = await loadTamso();
    const decode = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const encode = (bytes) => btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(''));
    return inputs.map((text) => {
      const image = decode(text);
      const listed = tamso.list(image);
      const forced = tamso.list(image, { force: true });
      const verified = tamso.verify(image);
      return {
        list: { ...listed, listing: encode(listed.listing) },
        force: { ...forced, listing: encode(forced.listing) },
        verify: verified,
      };
    });
  }, cases.map((text) => base64(Buffer.from(text, 'latin1'))));
}

test('list, forced list and verify of damaged images as tamso-convert gives them', async () => {
  const random = seededRandom(seed);
  const cases = [];
  for (const lines of images(random)) {
    for (const [damage, make] of Object.entries(damages)) cases.push({ damage, text: make(lines, random) });
  }
  const answers = await readBackInChromium(cases.map((c) => c.text));
  let damaged = 0;
  cases.forEach(({ damage, text }, i) => {
    const name = `image${i}.s`;
    writeFileSync(join(tested.work.dir, name), Buffer.from(text, 'latin1'));
    const what = `image ${i} (${damage})`;
    const messages = (result) => result.messages.map((m) => commandLineMessage(name, m)).join('');
    for (const [mode, args] of [['list', ['--list']], ['force', ['--list', '--force']]]) {
      const want = runConvert([...args, name], { cwd: tested.work.dir });
      const got = answers[i][mode];
      assert.equal(messages(got), want.stderr, `${mode}: messages differ for ${what}`);
      assert.ok(Buffer.from(fromBase64(got.listing)).equals(want.stdout), `${mode}: listing differs for ${what}`);
      assert.equal(got.ok, want.status === 0, `${mode}: verdict differs for ${what}`);
    }
    const want = runConvert(['--verify', name], { cwd: tested.work.dir });
    const got = answers[i].verify;
    assert.equal(messages(got), want.stderr, `verify: messages differ for ${what}`);
    assert.equal(got.summary === null ? '' : `${name}: ${got.summary}\n`, want.stdout.toString('latin1'), `verify: summary differs for ${what}`);
    assert.equal(got.ok, want.status === 0, `verify: verdict differs for ${what}`);
    damaged += !got.ok;
  });
  // Most damage is to be found; a dropped end record or a cut inside the
  // last line's padding can still leave a sound image.
  assert.ok(damaged >= cases.length / 2, `only ${damaged} of ${cases.length} images were found damaged`);
});
