// The stored lines of an image walked through its address map: each starts
// where the one before ended; past damage, the next record that starts a
// sound stored line is where a salvage picks up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// A walk forward through the image's stored lines, from its first run on.
class ProgramWalk {
 public:
  ProgramWalk(const AddressMap& map, std::size_t imageRun, bool roundTheTop);
  ProgramWalk(const ProgramWalk&) = delete;
  ProgramWalk& operator=(const ProgramWalk&) = delete;

  std::uint64_t address() const { return address_; }
  const Segment& segment() const { return segment_; }
  // The line of the record that holds the walk's address, once read.
  std::size_t RecordLine() const { return map_.record(cursor_.record).line; }

  // The stored line at the walk's address; its bytes stay valid up to the
  // next Read.
  StoredLineAt Read();
  void Next(const StoredLineAt& at) { address_ += at.size(); }
  // Past damage at the walk's address: goes on at the next record that
  // starts a sound stored line, and notes in `lost` what it skipped. False
  // when no such record is left.
  bool PickUp(LostStretch& lost);

 private:
  StoredLineAt ReadAt(const Segment& segment, Cursor& cursor, std::uint64_t address, char* scratch) const;
  bool StartsSoundStoredLine(const Segment& segment, Cursor cursor, std::uint64_t address) const;

  const AddressMap& map_;
  const std::size_t imageRun_;
  const bool round_;
  Segment segment_;
  Cursor cursor_;
  std::uint64_t address_;
  bool wrapped_ = false;  // the walk went on from $00000000 after the top
  char scratch_[5 + 255];
};

// Checks the chain of stored lines of the image that starts with run
// `imageRun`: counts them into `report`, notes the lines that would not
// convert back (with `withNotes`), and adds what breaks the chain to `errors`.
void CheckStoredLines(const AddressMap& map, std::size_t imageRun, ImageReport& report, ErrorList& errors,
                      bool withNotes);

// Hands each stored line that can be read to `onStoredLine`, and each
// stretch skipped past damage to `onLost`.
void ListStoredLines(const AddressMap& map, std::size_t imageRun, bool roundTheTop,
                     const std::function<void(const StoredLineView&)>& onStoredLine,
                     const std::function<void(const LostStretch&)>& onLost);

}  // namespace tamso
