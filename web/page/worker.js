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

const jobs = {
  convert(core, request) {
    const source = sourceBytes(core, request);
    if (source.unencodable !== undefined) return { unencodable: source.unencodable };
    const chunks = [];
    const result = core.convert(source.bytes, request.address, { onRecords: (chunk) => chunks.push(chunk) });
    // The records as one Blob made here: the page's thread gets a handle to
    // them, and copies nothing however large they are.
    return {
      ...result,
      records: new Blob(chunks, { type: 'application/octet-stream' }),
      outputName: core.outputName(request.name),
    };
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
