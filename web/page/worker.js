// The page's conversions and read-backs, off its main thread so that a large
// file never freezes the page. Each request is answered once, by its id.
import { loadTamso } from './tamso.js';

let tamso = loadTamso();

// The source's bytes: the file's own while its text is unedited, else the
// editor's text in the file's encoding.
function sourceBytes(core, request) {
  if (request.bytes) return { bytes: request.bytes };
  return core.encodeText(request.text, request.encoding, { original: request.original });
}

// The core hands out its records a chunk at a time, from inside one
// synchronous call: the page's asynchronous files cannot take them before
// it returns. So they go, as they come, to a spool: a file of the page's
// private folder (the origin private file system) written through a sync
// access handle, synchronous and in a worker only. The answer carries it as
// a File, whose bytes stay on the disk: the page copies it into the file
// the user chose, or offers it as the download. Nothing holds the records
// in memory, here or in the browser.
const spoolPrefix = 'records-';

class SpoolFailed extends Error {}

// A new spool, or null where the private folder or its sync access handles
// are missing (a private window of some browsers, an older browser).
async function openSpool() {
  let folder, name;
  try {
    folder = await navigator.storage.getDirectory();
    name = `${spoolPrefix}${crypto.randomUUID()}`;
    const handle = await folder.getFileHandle(name, { create: true });
    const access = await handle.createSyncAccessHandle();
    return { folder, name, handle, access };
  } catch {
    await folder?.removeEntry(name).catch(() => {});
    return null;
  }
}

// Converts into `spool`. A chunk it cannot take (its quota reached, say)
// is not thrown through the core, whose frames would be left half done: the
// rest of the output is let go, and SpoolFailed thrown once the core is back.
async function convertToSpool(core, bytes, address, { folder, name, handle, access }) {
  let at = 0;
  let failure = null;
  const take = (chunk) => {
    if (failure) return;
    try {
      for (let done = 0; done < chunk.length;) {
        const written = access.write(chunk.subarray(done), { at: at + done });
        if (typeof written !== 'number' || written <= 0) throw new Error('the spool takes no more');
        done += written;
      }
      at += chunk.length;
    } catch (error) {
      failure = error;
    }
  };
  try {
    const result = core.convert(bytes, address, { onRecords: take });
    if (failure) throw new SpoolFailed(failure.message);
    access.flush();
    access.close();
    return { ...result, records: await handle.getFile(), spool: name };
  } catch (error) {
    access.close();
    await folder.removeEntry(name).catch(() => {});
    throw error;
  }
}

// Where there is no spool, the records go to the page as Blobs of about
// pieceBytes each, in order, before the answer; the browser keeps a Blob's
// bytes outside this thread's memory (in its own, or on its disk).
const pieceBytes = 4 << 20;

function convertToPieces(core, bytes, address, send) {
  let chunks = [];
  let held = 0;
  const flush = () => {
    if (held === 0) return;
    send(new Blob(chunks, { type: 'application/octet-stream' }));
    chunks = [];
    held = 0;
  };
  const result = core.convert(bytes, address, {
    onRecords: (chunk) => {
      chunks.push(chunk);
      held += chunk.length;
      if (held >= pieceBytes) flush();
    },
  });
  flush();
  return result;
}

const jobs = {
  // The records as a spool's File (`records`, the spool's name `spool`), or,
  // failing that, in pieces sent before the answer.
  async convert(core, request) {
    const source = sourceBytes(core, request);
    if (source.unencodable !== undefined) return { unencodable: source.unencodable };
    const spool = await openSpool();
    if (spool) {
      try {
        return await convertToSpool(core, source.bytes, request.address, spool);
      } catch (error) {
        if (!(error instanceof SpoolFailed)) throw error;
      }
    }
    return convertToPieces(core, source.bytes, request.address, (piece) => self.postMessage({ id: request.id, piece }));
  },
  readBack(core, request) {
    const check = core.verify(request.bytes);
    const listing = core.list(request.bytes, { force: request.force });
    const text = core.decodeSource(listing.listing).text;
    return { check, listing: { ...listing, text, listing: undefined } };
  },
  open(core, request) {
    return core.decodeSource(request.bytes);
  },
};

self.onmessage = async ({ data: request }) => {
  try {
    const { transfer = [], ...answer } = await jobs[request.job](await tamso, request);
    self.postMessage({ id: request.id, answer }, transfer);
  } catch (error) {
    // A module that failed (out of memory, say) is not used again.
    tamso = loadTamso();
    self.postMessage({ id: request.id, error: String(error?.message ?? error) });
  }
};
