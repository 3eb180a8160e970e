// What the WebAssembly module calls back: each hands bytes from the
// module's memory to the collector that web/tamso.js set for the call.
mergeInto(LibraryManager.library, {
  tamso_js_output: function (pointer, size) {
    Module['tamsoOutput'](HEAPU8.subarray(pointer, pointer + size));
  },
  tamso_js_message: function (kind, line, pointer, size) {
    Module['tamsoMessage'](kind, line, HEAPU8.subarray(pointer, pointer + size));
  },
});
