// core/image: an S-record file read back, to check it as a load and list the
// program it holds. Uses convert/ (the format and the program line rules).
//
// Reading an S-record file back: checking it as a load and listing the
// Kelvra program its image holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/source.h"

namespace tamso {

class AddressMap;
struct WalkStart;
class ErrorList;
struct Segment;

// A problem or remark about one record; line 0 when no record is to blame.
struct ImageDiagnostic {
  std::size_t line;
  std::string text;
};

// One stored line found in the image (the end line is not one).
struct StoredLineView {
  std::uint32_t address;
  std::uint32_t number;
  std::string_view text;  // up to its NUL; valid during the call it is handed to
  std::size_t line;       // of the record that holds the stored line's first byte
  // Why it may be the data of a damaged stored line, not one of its own.
  enum class Doubt : std::uint8_t {
    kNone,
    kPickedUp,  // picked up past damage, and the line after it cannot confirm it
    kAtStart,   // the start found from the data, and the line after it cannot confirm it
  };
  Doubt doubt = Doubt::kNone;
  bool doubtful() const { return doubt != Doubt::kNone; }
};

// What a check and a listing say of a doubtful stored line.
std::string DoubtfulText(const StoredLineView& line);

// A stored line whose listing would not convert back byte for byte.
struct ImageNote {
  enum class Kind : std::uint8_t {
    kPaddingNotNul,  // bytes after the text's NUL that are not NUL
    kLineBreak,      // a CR or LF in the text, which splits its listing line
    kBlanksAtEnd,    // a text ending in blanks, which a conversion trims
    kOtherBytes,     // anything else a new conversion would change
  };
  std::size_t line;      // of the record that holds the stored line
  std::uint32_t number;  // the stored line's number
  Kind kind;
  std::string text() const;
  void AppendText(std::string& out) const;
};

// A stretch of the image that a listing of a damaged image could not read:
// from the stored line that was broken up to the next record that starts a
// sound stored line.
struct LostStretch {
  std::uint64_t from = 0;  // first address not listed
  std::uint64_t to = 0;    // where the listing picks up again (or the data ends)
  std::optional<std::uint32_t> after;   // the last stored line listed before it
  std::optional<std::uint32_t> before;  // the stored line the listing picks up at
  bool endLine = false;                 // the listing picks up at the end line
  std::size_t firstRecordLine = 0;      // file lines of the records skipped (0: none)
  std::size_t lastRecordLine = 0;
  std::string text() const;
};

// Each group of errors shows at most this many; the rest are counted.
inline constexpr std::size_t kShownErrors = 100;

struct ImageReport {
  // First the records' own errors (format, digits, count, checksum, a NUL
  // byte) in the order of the file's lines; then what follows from them
  // (data placed twice, gaps, the chain of stored lines, the termination) by
  // line. Each group shows its first kShownErrors and one more entry that
  // counts the others.
  std::vector<ImageDiagnostic> errors;
  std::size_t errorCount = 0;  // every error found, those not shown included
  // Stored lines that a new conversion of their listing would not give back.
  std::vector<ImageNote> notes;
  std::size_t records = 0;
  std::size_t storedLines = 0;
  std::uint32_t start = 0;  // the image's first address
  std::uint64_t end = 0;    // one past its last data byte (past $FFFFFFFF where it wraps)
  bool ok() const { return errorCount == 0; }
};

// Reads any Motorola S-record text (S0 to S9, either case of hexadecimal,
// CR LF or LF line ends; a NUL byte ends it). The data records' bytes are
// kept once, in the order of the file; a small table per record and per run
// of records that follow each other places them. The address space wraps:
// data past $FFFFFFFF goes on at $00000000.
class ImageReader {
 public:
  // `textSize`, where known, is the size of the S-record text: a hint only.
  explicit ImageReader(ByteSource& text, std::size_t textSize = 0);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Checks the records and walks the stored lines from `start` (default:
  // the lowest data address, or, where data reaches $FFFFFFFF, where data
  // starts after the widest stretch without data, round the top; with no
  // data at `start`, from the first data above it). The walk goes on past
  // damage as List does, so each error is one the damage makes. `withNotes`
  // false leaves ImageReport::notes empty and saves their cost.
  ImageReport Check(std::optional<std::uint32_t> start = std::nullopt, bool withNotes = true) const;

  // Hands each stored line that can be read, from `start` (as for Check),
  // to `onStoredLine`. Past damage or a gap it picks up at the next record that starts a sound stored
  // line, and tells `onLost` what it skipped.
  void List(std::optional<std::uint32_t> start,
            const std::function<void(const StoredLineView&)>& onStoredLine,
            const std::function<void(const LostStretch&)>& onLost = {}) const;

 private:
  void ReadRecord(std::string_view text, std::size_t line);
  // A record that could not be read: its error (the text made only where
  // it is shown), and the first such line.
  template <typename MakeText>
  void AddDamagedRecord(std::size_t line, MakeText makeText);
  // The walk's start: where the image starts, and what the file says of it.
  WalkStart StartOfWalk(std::size_t imageRun, std::optional<std::uint32_t> start) const;
  // Data outside the image: after it (a gap), or below its start.
  void AddPlacementErrors(const Segment& image, std::optional<std::uint32_t> start, ErrorList& errors) const;

  std::unique_ptr<AddressMap> map_;
  std::unique_ptr<ErrorList> recordErrors_;
  std::unique_ptr<ErrorList> placementErrors_;
  std::size_t records_ = 0;
  std::size_t dataRecords_ = 0;
  std::size_t lastLine_ = 0;
  std::string RecordsAfterTheEndText() const;

  std::size_t terminationLine_ = 0;  // 0: none seen
  std::size_t afterTermination_ = 0;       // records after it
  std::size_t firstAfterTermination_ = 0;  // the line of the first
  std::size_t nulLine_ = 0;          // 0: no NUL byte
  std::size_t firstDamagedLine_ = 0;  // of a record that could not be read; 0: none
};

// One line of a listing: the number in decimal, a blank, the text, LF. The
// blank is left out where it would make the line longer than a stored line
// can hold, so that converting the listing gives the same stored line.
std::string ListingLine(std::uint32_t number, std::string_view text);
// An address as the reader's messages write it: "$" and eight digits.
std::string Address(std::uint64_t address);
void AppendListingLine(std::string& out, std::uint32_t number, std::string_view text);

}  // namespace tamso
