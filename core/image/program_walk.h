// The stored lines of an image walked through its address map: each starts
// where the one before ended; past damage, the next record that starts a
// sound stored line is where a salvage picks up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image/address_map.h"
#include "image/image_reader.h"

namespace tamso {

class ErrorList;

// What the bytes at one address hold as a stored line.
struct StoredLineAt {
  enum class Problem : std::uint8_t { kNone, kNoData, kCutShort, kLengthRule, kRunsPast, kNoNul };
  Problem problem = Problem::kNone;
  std::uint32_t number = 0;
  unsigned length = 0;
  std::string_view stored;  // the L bytes after the length byte
  std::size_t nul = 0;      // of the text in `stored`
  bool IsEndLine() const { return number == 0 && length == 3 && stored == std::string_view("\0\0\0", 3); }
  bool PaddingIsNul() const { return stored.find_first_not_of('\0', nul) == std::string_view::npos; }
  std::size_t size() const { return 5 + length; }
};

// Where a walk of the stored lines starts.
struct WalkStart {
  std::size_t imageRun;     // the run the image's data starts with
  std::uint64_t address;    // the image's start: that run's, or below it where no data is
  bool roundTheTop;         // the data below the image comes after it, round $FFFFFFFF
  bool startGiven;          // the image's start was named, not found from its data
  bool damagedBefore;       // a record that could not be read comes before the image's first in the file
};

// What a walk meets, in the order of the stored lines.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual void OnStoredLine(const StoredLineAt& at, const StoredLineView& line) = 0;
  // The end line at `address`; `segment` is the data it lies in.
  virtual void OnEndLine(std::uint64_t /*address*/, const Segment& /*segment*/) {}
  // A stored line at `address` that cannot be read; `gap` is where its data
  // stops, when more data comes after that.
  virtual void OnDamage(const StoredLineAt& /*at*/, std::uint64_t /*address*/,
                        std::optional<std::uint64_t> /*gap*/) {}
  // A stretch the walk skipped, past damage or over a gap.
  virtual void OnLost(const LostStretch& /*lost*/) {}
  // The image's start, found from its data, holds a stored line that the
  // lines after it do not fit: the walk picks up past it.
  virtual void OnUnfitStart(std::uint64_t /*address*/) {}
  // The data ended, after `segment`, where the next stored line should be.
  virtual void OnNoEndLine(const Segment& /*segment*/) {}
};

// Walks the stored lines from `start` to the end line. Each stored line
// starts where the one before ended; past damage or a gap the walk goes on
// at the next record that starts a sound stored line whose number fits
// between the lines around it (or, where they cannot tell, one marked
// doubtful).
void WalkStoredLines(const AddressMap& map, const WalkStart& start, WalkVisitor& visitor);

// The walk's own errors for a check: what breaks the chain of stored lines;
// and the count and the notes of the stored lines met.
class ChainCheck final : public WalkVisitor {
 public:
  ChainCheck(const AddressMap& map, ImageReport& report, ErrorList& errors, bool withNotes)
      : map_(map), report_(report), errors_(errors), withNotes_(withNotes) {}
  void OnStoredLine(const StoredLineAt& at, const StoredLineView& line) override;
  void OnEndLine(std::uint64_t address, const Segment& segment) override;
  void OnDamage(const StoredLineAt& at, std::uint64_t address, std::optional<std::uint64_t> gap) override;
  void OnUnfitStart(std::uint64_t address) override;
  void OnNoEndLine(const Segment& segment) override;

 private:
  const AddressMap& map_;
  ImageReport& report_;
  ErrorList& errors_;
  const bool withNotes_;
  std::string listed_, normalised_;  // scratch for the notes
};

}  // namespace tamso
