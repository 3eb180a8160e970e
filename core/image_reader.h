// Reading an S-record file back: checking it as a load and listing the
// Kelvra program its image holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source.h"

namespace tamso {

// A problem or remark about one record; line 0 when no record is to blame.
struct ImageDiagnostic {
  std::size_t line;
  std::string text;
};

// One stored line found in the image (the end line is not one).
struct StoredLineView {
  std::uint32_t address;
  std::uint32_t number;
  std::string_view text;  // up to its NUL
  std::size_t line;       // of the record that holds the stored line's first byte
};

// A stored line whose listing would not convert back byte for byte.
struct ImageNote {
  enum class Kind : std::uint8_t {
    kPaddingNotNul,  // bytes after the text's NUL that are not NUL
    kBlanksAtEnd,    // a text ending in blanks, which a conversion trims
    kOtherBytes,     // anything else a new conversion would change
  };
  std::size_t line;      // of the record that holds the stored line
  std::uint32_t number;  // the stored line's number
  Kind kind;
  std::string text() const;
  void AppendText(std::string& out) const;
};

struct ImageReport {
  std::vector<ImageDiagnostic> errors;  // in the order of the file's lines
  // Stored lines that a new conversion of their listing would not give back.
  std::vector<ImageNote> notes;
  std::size_t records = 0;
  std::size_t storedLines = 0;
  std::uint32_t start = 0;  // the image's first address
  std::uint64_t end = 0;    // one past its last data byte
  bool ok() const { return errors.empty(); }
};

// Reads any Motorola S-record text (S0 to S9, either case of hexadecimal,
// CR LF or LF line ends) and keeps its data as contiguous segments.
class ImageReader {
 public:
  // `textSize`, where known, is the size of the S-record text.
  explicit ImageReader(LineSource& records, std::size_t textSize = 0);

  // Checks the records and walks the stored lines from `start` (default: the
  // lowest data address), calling `onStoredLine` for each one read.
  // `withNotes` false leaves ImageReport::notes empty and saves their cost.
  ImageReport Check(std::optional<std::uint32_t> start = std::nullopt,
                    const std::function<void(const StoredLineView&)>& onStoredLine = {},
                    bool withNotes = true) const;

 private:
  struct Segment {
    std::uint64_t start = 0;
    std::string bytes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> records;  // (offset, file line)
    std::uint64_t end() const { return start + bytes.size(); }
    std::size_t LineAt(std::uint64_t address) const;
  };

  void ReadRecord(std::string_view text, std::size_t line);
  void AddData(std::uint64_t address, std::string_view data, std::size_t line);
  void JoinSegments();
  void WalkStoredLines(const Segment& image, ImageReport& report, bool withNotes,
                       const std::function<void(const StoredLineView&)>& onStoredLine) const;

  std::vector<Segment> segments_;
  std::vector<ImageDiagnostic> recordErrors_;
  std::size_t records_ = 0;
  std::size_t dataRecords_ = 0;
  std::size_t lastLine_ = 0;
  std::size_t terminationLine_ = 0;  // 0: none seen
};

// One line of a listing: the number in decimal, a blank, the text, LF. The
// blank is left out where it would make the line longer than a stored line
// can hold, so that converting the listing gives the same stored line.
std::string ListingLine(std::uint32_t number, std::string_view text);
// An address as the reader's messages write it: "$" and eight digits.
std::string Address(std::uint64_t address);
void AppendListingLine(std::string& out, std::uint32_t number, std::string_view text);

}  // namespace tamso
