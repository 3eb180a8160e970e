// After one visit the page works with its server gone: it loads from its
// service worker, opens a file and converts it to tamso-convert's bytes;
// and every request it made, online and off, went to its own origin.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, openPage, runConvert, serveSite, temporaryDirectory, withoutSavePicker } from './harness.mjs';

const examples = join(import.meta.dirname, '../../examples');

let server, chromium, work;
before(async () => {
  server = await serveSite();
  chromium = await launchChromium();
  work = temporaryDirectory();
});
after(async () => {
  await chromium?.close();
  await server?.stop();
  work?.remove();
});

// Converts `source` in `page` and returns the records, read from the blob
// the page offers as its download.
async function convertInPage(page, source) {
  await (await page.$('#open')).uploadFile(source);
  await page.waitForSelector(`body[data-opened="${source.split('/').pop()}"]`);
  await page.evaluate(() => {
    // The download as the page offers it: the blob behind its link and the
    // link's name.
    window.tamsoDownloads = [];
    const blobs = [];
    const makeUrl = URL.createObjectURL;
    URL.createObjectURL = (blob) => { blobs.push(blob); return makeUrl(blob); };
    HTMLAnchorElement.prototype.click = function () {
      window.tamsoDownloads.push(blobs.pop().arrayBuffer().then((b) => [this.download, [...new Uint8Array(b)]]));
    };
  });
  await page.click('#convert');
  await page.waitForFunction(() => window.tamsoDownloads.length > 0);
  const [name, bytes] = await page.evaluate(() => window.tamsoDownloads[0]);
  return { name, bytes: Buffer.from(bytes) };
}

test('the page opens and converts offline after one visit', async () => {
  const first = await openPage(chromium.browser, server.origin, '/', { beforeScripts: withoutSavePicker });
  await first.page.waitForSelector('body[data-ready]');
  // Every file is kept once the service worker is active and controls the page.
  await first.page.evaluate(() => navigator.serviceWorker.ready);
  await first.page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  const online = server.requests.length;
  await server.stop();

  for (const load of ['reload', 'new tab']) {
    const { page, seen } = load === 'reload'
      ? await (async () => { await first.page.reload({ waitUntil: 'load' }); return first; })()
      : await openPage(chromium.browser, server.origin, '/', { beforeScripts: withoutSavePicker });
    await page.waitForSelector('body[data-ready]');
    // The server is gone: what is not kept cannot be had.
    assert.equal(await page.evaluate(() => fetch('/not-kept').then(() => 'fetched', () => 'failed')), 'failed');
    const source = join(examples, 'sjis.kvb');
    const file = await convertInPage(page, source);
    assert.equal(file.name, 'sjis.s');
    assert.ok(file.bytes.equals(runConvert(['-o', '-', source]).stdout), `${load}: the offline conversion differs`);
    for (const url of seen.requests) {
      assert.ok(url.startsWith(`${server.origin}/`) || url.startsWith('blob:'), `${load}: request to ${url}`);
    }
    assert.deepEqual(await page.evaluate(() => window.tamsoViolations ?? []), []);
    if (load === 'new tab') await page.close();
  }
  assert.equal(server.requests.length, online, 'the stopped server was asked for something');
});
