// Puts the page together: the module's files as they are, the page's script
// bundled with its libraries (esbuild), and a service worker that keeps
// every file of the site for offline use, named by a hash of their bytes so
// that a new build replaces the old files at once.
//   node web/build_site.mjs --core DIR_OF_TAMSO_CORE_AND_SEND --out SITE_DIR
import { createHash } from 'node:crypto';
import { copyFile, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { build } from 'esbuild';

const page = join(dirname(fileURLToPath(import.meta.url)), 'page');
const { values } = parseArgs({ options: { core: { type: 'string' }, out: { type: 'string' } } });
if (!values.core || !values.out) throw new Error('usage: build_site.mjs --core DIR --out DIR');
const out = values.out;

// Files that go into the site as they are; app.js is bundled, sw.js and
// index.html are written last.
const copied = ['tamso.js', 'worker.js', 'style.css', 'editor.css', 'icon.svg'];
const bundled = 'app.js';

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
for (const name of ['tamso-core.js', 'tamso-core.wasm', 'tamso-send.js', 'tamso-send.wasm']) await copyFile(join(values.core, name), join(out, name));
for (const name of copied) await copyFile(join(page, name), join(out, name));
await build({
  entryPoints: [join(page, bundled)],
  outfile: join(out, bundled),
  bundle: true,
  format: 'esm',
  minify: true,
  // The page and its worker share one copy of the module.
  external: ['./tamso.js'],
  logLevel: 'warning',
});

const site = [...(await readdir(out)), 'index.html'].sort();
const hash = createHash('sha256');
for (const name of site.filter((n) => n !== 'index.html')) hash.update(name).update(await readFile(join(out, name)));
const html = await readFile(join(page, 'index.html'));
hash.update(html);
const worker = (await readFile(join(page, 'sw.js'), 'utf8'))
  .replace('__VERSION__', hash.digest('hex').slice(0, 16))
  .replace('__FILES__', JSON.stringify(['./', ...site.map((n) => `./${n}`)]));
await writeFile(join(out, 'sw.js'), worker);
await writeFile(join(out, 'index.html'), html);
