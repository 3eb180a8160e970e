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

// The records leave the worker while the core still converts: each time
// this much has come out it goes to the page as one Blob (whose bytes the
// browser keeps outside this thread's memory), so no output is ever held
// here whole.
const pieceBytes = 4 << 20;

// Gathers the core's chunks into Blobs of about pieceBytes and hands each to
// `send` as it is made.
function piecesTo(send) {
  let chunks = [];
  let held = 0;
  const flush = () => {
    if (held === 0) return;
    send(new Blob(chunks, { type: 'application/octet-stream' }));
    chunks = [];
    held = 0;
  };
  const add = (chunk) => {
    chunks.push(chunk);
    held += chunk.length;
    if (held >= pieceBytes) flush();
  };
  return { add, flush };
}

const jobs = {
  // The records go to the page in pieces, in order, before the answer.
  convert(core, request) {
    const source = sourceBytes(core, request);
    if (source.unencodable !== undefined) return { unencodable: source.unencodable };
    const pieces = piecesTo((piece) => self.postMessage({ id: request.id, piece }));
    const result = core.convert(source.bytes, request.address, { onRecords: pieces.add });
    pieces.flush();
    return result;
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
    const { transfer = [], ...answer } = jobs[request.job](await tamso, request);
    self.postMessage({ id: request.id, answer }, transfer);
  } catch (error) {
    // A module that failed (out of memory, say) is not used again.
    tamso = loadTamso();
    self.postMessage({ id: request.id, error: String(error?.message ?? error) });
  }
};
