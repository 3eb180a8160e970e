/*
 * Reads an S-record text into an AddressMap, line by line up to its first NUL byte. Damaged
 * records and placement errors go into two ErrorLists. The constructor reads every record and then
 * places the map; Check and List only read what it built. Check finds the image's run, walks its
 * stored lines with a ChainCheck and adds errors for gaps and for data outside the image. List
 * walks the same lines for a listing's callbacks.
 */
#include "image/image_reader.h"

#include <charconv>


#include "convert/conversion.h"
#include "convert/srecord.h"
#include "image/address_map.h"
#include "image/error_list.h"
#include "image/program_walk.h"
#include "image/record_text.h"

namespace tamso {
namespace {

// Passes a text on up to its first NUL byte, and remembers where that was.
class NulStop final : public ByteSource {
 public:
  explicit NulStop(ByteSource& bytes) : bytes_(bytes) {}
  // Once a NUL has been seen, every later call returns empty, which ends the line source. Bytes
  // from the NUL on are never passed.
  std::string_view Read() override {
    if (found_) return {};
    const std::string_view chunk = bytes_.Read();
    const auto nul = chunk.find('\0');
    const std::string_view passed = chunk.substr(0, nul);
    // An empty chunk keeps the last byte of an earlier chunk, so atLineStart still sees what came
    // right before the NUL.
    if (!passed.empty()) last_ = passed.back();
    found_ = nul != std::string_view::npos;
    return passed;
  }
  bool found() const { return found_; }
  // The NUL stands at the start of a line, not inside the one before it.
  bool atLineStart() const { return last_ == '\0' || last_ == '\r' || last_ == '\n'; }

 private:
  ByteSource& bytes_;
  bool found_ = false;
  char last_ = '\0';  // the last byte passed on
};

}  // namespace

// The modulo prints an address counted on past $FFFFFFFF, for data that wraps, where it lies:
// 0x100000010 becomes $00000010.
std::string Address(std::uint64_t address) {
  std::string text = Hex(address % kAddressSpace, 8);
  text.insert(text.begin(), '$');
  return text;
}

// The blank after the number is dropped when the line would pass kMaxStoredLineBytes. It is kept
// when the text starts with a digit, because number 12 and text "34" would otherwise read as 1234.
void AppendListingLine(std::string& out, std::uint32_t number, std::string_view text) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  const auto numberSize = static_cast<std::size_t>(end - digits);
  out.append(digits, numberSize);
  const bool fits = numberSize + 1 + text.size() <= kMaxStoredLineBytes;
  const bool startsWithDigit = !text.empty() && text.front() >= '0' && text.front() <= '9';
  if (fits || startsWithDigit) out += ' ';
  out.append(text);
  out += '\n';
}

void ImageNote::AppendText(std::string& out) const {
  std::string_view what;
  switch (kind) {
    case Kind::kPaddingNotNul: what = ": bytes after its text's NUL are not NUL; a new conversion leaves them out"; break;
    case Kind::kLineBreak: what = ": its text holds a CR or LF, which splits its listing in two lines"; break;
    case Kind::kBlanksAtEnd: what = ": its text ends in blanks, which a new conversion trims"; break;
    case Kind::kOtherBytes: what = ": a new conversion of its listing gives other bytes"; break;
  }
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out += "line ";
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += what;
}

std::string ImageNote::text() const {
  std::string text;
  AppendText(text);
  return text;
}

// The wording depends on which neighbours of the stretch are known: both lines, a line and the end
// line, one side only, or none. With none, nothing could be read.
std::string LostStretch::text() const {
  auto number = [](std::uint32_t n) { return "line " + std::to_string(n); };
  std::string text = "stored lines lost";
  if (after && before) {
    text += " between " + number(*after) + " and " + number(*before);
  } else if (after && endLine) {
    text += " between " + number(*after) + " and the end line";
  } else if (after) {
    text += " after " + number(*after);
  } else if (before) {
    text += " before " + number(*before);
  } else if (endLine) {
    text += " before the end line";
  } else {
    text = "no stored line can be read";
  }
  // The address range appears only when the stretch covers at least one address; `to` is one past
  // its end.
  if (to > from) text += ": " + Address(from) + "-" + Address(to - 1);
  // A first record line of 0 means no readable record holds the lost data.
  if (firstRecordLine == 0) {
    text += ", no readable record holds them";
  } else if (firstRecordLine == lastRecordLine) {
    text += ", the record on line " + std::to_string(firstRecordLine);
  } else {
    text += ", records on lines " + std::to_string(firstRecordLine) + "-" + std::to_string(lastRecordLine);
  }
  return text;
}

std::string DoubtfulText(const StoredLineView& line) {
  const std::string stored = "stored line " + std::to_string(line.number) + " at " + Address(line.address);
  if (line.doubt == StoredLineView::Doubt::kAtStart) {
    return stored + ", where the image seems to start: the line after it does not confirm it; it may be "
                    "the data of a lost first record (-a names the start)";
  }
  return stored + " picked up past damage: no sound line after it confirms it; it may be the data of a damaged line";
}

std::string ListingLine(std::uint32_t number, std::string_view text) {
  std::string line;
  AppendListingLine(line, number, text);
  return line;
}

// Remembers the first damaged line, which StartOfWalk compares with the image's first record. The
// text is built only where the error will be shown.
template <typename MakeText>
void ImageReader::AddDamagedRecord(std::size_t line, MakeText makeText) {
  if (firstDamagedLine_ == 0) firstDamagedLine_ = line;
  recordErrors_->AddMade(line, makeText);
}

ImageReader::ImageReader(ByteSource& text, std::size_t textSize)
    // A full record of 44 characters carries 16 bytes.
    : map_(std::make_unique<AddressMap>(textSize / 44 + 1)),
      recordErrors_(std::make_unique<ErrorList>()),
      placementErrors_(std::make_unique<ErrorList>()) {
  // Lines are split from the NUL-stopped text, so the line count ends where the NUL is.
  NulStop upToNul(text);
  SplitLineSource lines(upToNul);
  SourceLine line;
  std::size_t number = 0;
  while (lines.Next(line)) {
    ++number;
    // A line cut for length still counts as a record and a damaged one, and its bytes are not
    // read.
    if (line.cut) {
      ++records_;
      AddDamagedRecord(number, [] { return std::string("record longer than 4096 characters"); });
      continue;
    }
    ReadRecord(line.bytes, number);
  }
  // A NUL right after a line break belongs to the next line: for "S1…\n" then NUL, one line is
  // read and nulLine_ is 2.
  if (upToNul.found()) nulLine_ = upToNul.atLineStart() ? number + 1 : number;
  // Placing needs every record, so it runs only after the whole text is read.
  map_->Place(*placementErrors_);
}

ImageReader::~ImageReader() = default;

void ImageReader::ReadRecord(std::string_view text, std::size_t line) {
  text = TrimLine(text);
  if (text.empty()) return;  // blank lines carry nothing
  ++records_;
  lastLine_ = line;
  // Past a termination record, records are only counted, so RecordsAfterTheEndText can name the
  // first and the last.
  if (terminationLine_ != 0) {
    if (afterTermination_++ == 0) firstAfterTermination_ = line;
    return;
  }
  char buffer[256];
  const RecordRead record = ReadRecordText(text, buffer);
  // A count record counts every data record, damaged ones too.
  dataRecords_ += record.type >= 1 && record.type <= 3;
  if (record.fault != RecordRead::Fault::kNone) {
    return AddDamagedRecord(line, [&] { return record.FaultText(text); });
  }
  switch (record.type) {
    case 1: case 2: case 3:
      map_->Add(record.address, record.data, line, *placementErrors_);
      break;
    case 5: case 6:
      // Types 5 and 6 carry the count in their address field, compared here with the data records
      // read so far.
      if (record.address != dataRecords_) {
        placementErrors_->Add(line, "count record says " + std::to_string(record.address) +
                                        " data records, the file has " + std::to_string(dataRecords_));
      }
      break;
    case 7: case 8: case 9:
      // A termination record holds no data: one that does is a data record
      // whose type digit is damaged, and the records after it are read on.
      if (!record.data.empty()) {
        return AddDamagedRecord(line, [&] {
          return "S" + std::to_string(record.type) + " record holding " + std::to_string(record.data.size()) +
                 " data bytes: a termination record holds none; the records after it are read";
        });
      }
      terminationLine_ = line;
      break;
    default:  // S0, the header, holds nothing of the image
      break;
  }
}

// damagedBefore is true when a damaged record comes earlier in the file than the image's first
// record. Without a given start, the walk begins at that run's own start.
WalkStart ImageReader::StartOfWalk(std::size_t imageRun, std::optional<std::uint32_t> start) const {
  const Run& first = map_->run(imageRun);
  const bool damagedBefore = firstDamagedLine_ != 0 && firstDamagedLine_ < map_->record(first.firstRecord).line;
  return {imageRun, start.value_or(first.start), map_->RoundTheTop(start), start.has_value(), damagedBefore};
}

// The error lists are copied, so Check stays const and gives the same report on every call.
ImageReport ImageReader::Check(std::optional<std::uint32_t> start, bool withNotes) const {
  ImageReport report;
  report.records = records_;
  ErrorList errors = *placementErrors_;
  const AddressMap& map = *map_;
  const auto imageRun = map.ImageRun(start);
  if (map.empty()) {
    errors.Add(0, "no data records");
  } else if (!imageRun) {
    errors.Add(0, "no data starts at the image's start " + Address(*start));
  } else {
    const Segment image = map.SegmentAt(*imageRun);
    // ImageRun takes the first data from `start` on, so a segment that starts elsewhere means no
    // data begins exactly at `start`.
    if (start && image.start != *start) errors.Add(0, "no data starts at the image's start " + Address(*start));
    report.start = static_cast<std::uint32_t>(image.start);
    report.end = image.end;
    ChainCheck chain(map, report, errors, withNotes);
    WalkStoredLines(map, StartOfWalk(*imageRun, start), chain);
    AddPlacementErrors(image, start, errors);
  }
  if (terminationLine_ == 0) errors.Add(lastLine_, "no termination record (S7, S8 or S9) at the end");

  ErrorList records = *recordErrors_;
  if (afterTermination_ != 0) records.Add(firstAfterTermination_, RecordsAfterTheEndText());
  records.AppendTo(report.errors, "damaged records");
  if (nulLine_ != 0) report.errors.push_back({nulLine_, "NUL byte: the rest of the file is not read"});
  errors.AppendTo(report.errors, "errors");
  // The count includes errors only counted and not shown, and one for the NUL byte.
  report.errorCount = records.count() + (nulLine_ != 0) + errors.count();
  return report;
}

std::string ImageReader::RecordsAfterTheEndText() const {
  if (afterTermination_ == 1) return "record after the termination record";
  return std::to_string(afterTermination_) + " records after the termination record, lines " +
         std::to_string(firstAfterTermination_) + "-" + std::to_string(lastLine_);
}

// Segments above the image come first in address order, then those below it. `before` carries the
// end of the last segment named, so an image ending at $2000 followed by data at $3000 gives "no
// data from $00002000 to $00002FFF".
void ImageReader::AddPlacementErrors(const Segment& image, std::optional<std::uint32_t> start,
                                     ErrorList& errors) const {
  const AddressMap& map = *map_;
  // The data after the image, by address; what lies below an image found
  // after the widest gap, or below data that reaches the top, comes after
  // it too, round the top.
  const bool round = map.RoundTheTop(start);
  std::uint64_t before = image.end;  // the end of the data before
  auto place = [&](const Segment& segment, bool belowTheImage) {
    errors.AddMade(map.FirstLine(segment), [&] {
      // Below the image, data is called a gap only when it counts as coming after the image, round
      // the top; otherwise it is data before the start.
      return belowTheImage && !round
                 ? "data at " + Address(segment.start) + " before the image's start " + Address(image.start)
                 : "gap in the image: no data from " + Address(before) + " to " + Address(segment.start - 1);
    });
    before = segment.end;
  };
  // Each step jumps to the next segment's first run, so every segment above the image is named
  // once.
  for (std::size_t run = image.endRun; run < map.runCount();) {
    const Segment segment = map.SegmentAt(run);
    place(segment, false);
    run = segment.endRun;
  }
  for (std::size_t run = 0; run < image.firstRun;) {
    const Segment segment = map.SegmentAt(run);
    place(segment, true);
    run = segment.endRun;
  }
}

namespace {

// A listing's view of the walk: the stored lines and what was lost.
class ListingWalk final : public WalkVisitor {
 public:
  // Holds references to the caller's functions, so it can live only within the List call that made
  // it. An empty function is skipped.
  ListingWalk(const std::function<void(const StoredLineView&)>& onStoredLine,
              const std::function<void(const LostStretch&)>& onLost)
      : onStoredLine_(onStoredLine), onLost_(onLost) {}
  void OnStoredLine(const StoredLineAt&, const StoredLineView& line) override {
    if (onStoredLine_) onStoredLine_(line);
  }
  void OnLost(const LostStretch& lost) override {
    if (onLost_) onLost_(lost);
  }

 private:
  const std::function<void(const StoredLineView&)>& onStoredLine_;
  const std::function<void(const LostStretch&)>& onLost_;
};

}  // namespace

// Without an image run, nothing is called, and no error is given here; Check reports that case.
void ImageReader::List(std::optional<std::uint32_t> start,
                       const std::function<void(const StoredLineView&)>& onStoredLine,
                       const std::function<void(const LostStretch&)>& onLost) const {
  const auto imageRun = map_->ImageRun(start);
  if (!imageRun) return;
  ListingWalk listing(onStoredLine, onLost);
  WalkStoredLines(*map_, StartOfWalk(*imageRun, start), listing);
}

}  // namespace tamso
