// Small helpers the tests share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "convert/srecord.h"

namespace tamso::testing {

// The records of an S-record text, each without its CR LF; a text that does
// not end in CR LF gives a last element holding what follows the last one.
inline std::vector<std::string> Records(std::string_view text) {
  std::vector<std::string> records;
  while (!text.empty()) {
    const auto end = text.find("\r\n");
    records.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return records;
}

// Encodes lines at `address`, then the end line, into memory.
inline std::vector<std::string> EncodeAll(const std::vector<std::string>& lines,
                                          std::uint32_t address) {
  StringSink sink;
  ConversionState state{&sink, address, false};
  for (const auto& line : lines) EncodeLine(line, false, state);
  EncodeLine({}, true, state);
  return Records(sink.Text());
}

// Runs the whole conversion of `lines` into memory.
inline std::string ConvertToText(const std::vector<std::string>& lines,
                                 std::string_view address = "$10000",
                                 std::vector<Warning>* warnings = nullptr) {
  VectorLineSource source(lines);
  StringSink sink;
  ConversionOptions options;
  if (warnings) options.onWarning = [warnings](const Warning& w) { warnings->push_back(w); };
  ConvertLines(source, address, sink, options);
  return sink.Text();
}

}  // namespace tamso::testing
