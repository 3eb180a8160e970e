// Keeps every file of the page, so that it opens and converts offline after
// one visit. The build names the set of files by a hash of their bytes; a new
// build is a new set, which replaces the old one once it is complete.
const VERSION = '__VERSION__';
const FILES = __FILES__;
const CACHE = `tamso-${VERSION}`;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((keys) => Promise.all(keys.filter((key) => key.startsWith('tamso-') && key !== CACHE).map((key) => caches.delete(key))))
      .then(() => self.clients.claim()),
  );
});

// The page's own files from the cache, anything else as it comes (there is
// nothing else: the page's policy lets it load only its own origin).
self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin) return;
  event.respondWith(caches.open(CACHE)
    .then((cache) => cache.match(event.request, { ignoreSearch: true }))
    .then((kept) => kept ?? fetch(event.request)));
});
