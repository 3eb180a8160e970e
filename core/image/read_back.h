// What reading an image back shows a user, whichever front end asks: the
// listing with what it could not read, the summary of a sound image, and why
// a damaged one is not listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/output_sink.h"
#include "image/image_reader.h"

namespace tamso {

// Said of a damaged image that is listed only when forced.
inline constexpr std::string_view kNotListedText =
    "not listed: the image has errors; --force lists what can be read";

// Whether a listing is given: of a sound image, or of any when forced.
inline bool ListsImage(const ImageReport& report, bool force) { return report.ok() || force; }

// Writes the listing of every stored line that can be read to `out`, and
// hands `onError` each error the listing meets (a doubtful line, a stretch
// lost), at its record's line, in the order met.
void WriteListing(const ImageReader& reader, std::optional<std::uint32_t> start, OutputSink& out,
                  const std::function<void(std::size_t line, const std::string& text)>& onError);

// "3 records, 2 stored lines, $00010000-$0001001F": a sound image.
std::string ImageSummary(const ImageReport& report);

}  // namespace tamso
