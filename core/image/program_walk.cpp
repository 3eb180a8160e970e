#include "image/program_walk.h"

#include <algorithm>
#include <string>

#include "bytes.h"
#include "convert/conversion.h"
#include "convert/normalise.h"
#include "convert/srecord.h"
#include "image/error_list.h"
#include "image/record_text.h"

namespace tamso {
namespace {

// True when converting the listing of this stored line gives it back.
// `listed` and `normalised` are scratch buffers, kept to spare allocations.
bool ConvertsBack(std::uint32_t number, std::string_view text, unsigned length,
                  std::string& listed, std::string& normalised) {
  listed.clear();
  AppendListingLine(listed, number, text);
  listed.pop_back();  // the LF
  NormaliseLineInto(TrimLine(listed), normalised);
  const auto parsed = ParseProgramLine(normalised);
  return parsed && parsed->number == number && parsed->text == text &&
         StoredTextLength(text.size()) == length &&
         text.find('\t') == std::string_view::npos && text.find(kEndOfTextMark) == std::string_view::npos;
}

bool HoldsLineBreak(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// Why a listing of this stored line would not convert back; none if it would.
std::optional<ImageNote::Kind> NoteOn(const StoredLineAt& at, std::string_view text, std::string& listed,
                                      std::string& normalised) {
  if (!at.PaddingIsNul()) return ImageNote::Kind::kPaddingNotNul;
  if (HoldsLineBreak(text)) return ImageNote::Kind::kLineBreak;
  // Blanks at the end are trimmed by a conversion: known without one.
  if (!text.empty() && IsBlank(text.back())) return ImageNote::Kind::kBlanksAtEnd;
  if (!ConvertsBack(at.number, text, at.length, listed, normalised)) return ImageNote::Kind::kOtherBytes;
  return std::nullopt;
}

// A stored line's text holds no NUL before its end: four bytes that hold
// one (as the number of any line below 16777216 does) cannot be the text of
// a line's next record.
bool NumberMayBeText(std::uint32_t number) {
  for (int shift = 0; shift < 32; shift += 8) {
    if (((number >> shift) & 0xFF) == 0) return false;
  }
  return true;
}

// What the stored lines around a stored line found past damage say of it.
// Its number is to lie above the last line trusted and below the line that
// follows it; the end line after it is the end of the program.
enum class Evidence : std::uint8_t {
  kConfirmed,  // the line after it is sound and its number fits
  kDoubtful,   // the line after it cannot be read: nothing tells
  kRejected,   // its number does not fit: the data of a damaged line
};

// A walk forward through the image's stored lines, from its first run on.
class ProgramWalk {
 public:
  ProgramWalk(const AddressMap& map, const WalkStart& start);
  ProgramWalk(const ProgramWalk&) = delete;
  ProgramWalk& operator=(const ProgramWalk&) = delete;

  std::uint64_t address() const { return address_; }
  const Segment& segment() const { return segment_; }
  // The line of the record that holds the walk's address, once read.
  std::size_t RecordLine() const { return map_.record(cursor_.record).line; }
  // True when the walk meets more data after its segment's.
  bool DataFollows() const;

  // The stored line at the walk's address; its bytes stay valid up to the
  // next Read.
  StoredLineAt Read();
  void Next(const StoredLineAt& at) { address_ += at.size(); }
  // Past damage at the walk's address: goes on at the next record that
  // starts a sound stored line that the lines around it do not rule out,
  // and notes in `lost` what it skipped; `doubtful` tells whether they
  // could not confirm it. `before` is the number of the last stored line
  // trusted; `damagedEnd`, where the damaged line's own header says it
  // ends, when it can be read. False when no such record is left.
  bool PickUp(LostStretch& lost, std::optional<std::uint32_t> before, std::optional<std::uint64_t> damagedEnd,
              StoredLineView::Doubt& doubt);

  // How the stored line at the walk's address, where the image was found
  // to start, fits the lines after it.
  Evidence JudgeStart();
  // True when the stored lines from `address` chain to an end line.
  bool ChainsToAnEndLine(Cursor cursor, std::uint64_t address) const;
  // True when a record inside the stored line at the walk's address starts
  // a sound stored line that the line after it does not rule out.
  bool SwallowsAStoredLine(const StoredLineAt& at) const;

 private:
  StoredLineAt ReadAt(const Segment& segment, Cursor& cursor, std::uint64_t address, char* scratch) const;
  bool StartsSoundStoredLine(const StoredLineAt& at) const {
    return at.problem == StoredLineAt::Problem::kNone && at.PaddingIsNul();
  }
  Evidence Judge(const Segment& segment, Cursor cursor, std::uint64_t address, const StoredLineAt& at,
                 std::optional<std::uint32_t> before) const;
  // Its number against the line after it alone.
  Evidence JudgeNumber(const Segment& segment, Cursor cursor, std::uint64_t address, const StoredLineAt& at) const;
  bool EndsARecord(Cursor cursor, std::uint64_t end) const;
  bool EndLineFollows(const Segment& segment, Cursor cursor, std::uint64_t address, const StoredLineAt& at) const;
  bool MayContinueALine(std::size_t run, std::uint64_t record) const;

  const AddressMap& map_;
  const std::size_t imageRun_;
  const bool round_;
  const bool damagedBefore_;
  Segment segment_;
  Cursor cursor_;
  std::uint64_t address_;
  bool wrapped_ = false;  // the walk went on from $00000000 after the top
  char scratch_[5 + 255];
};

ProgramWalk::ProgramWalk(const AddressMap& map, const WalkStart& start)
    : map_(map),
      imageRun_(start.imageRun),
      round_(start.roundTheTop),
      damagedBefore_(start.damagedBefore),
      segment_(map.SegmentAt(start.imageRun)),
      cursor_{segment_.firstRun, map.run(segment_.firstRun).firstRecord},
      address_(std::min(start.address, segment_.start)) {}

bool ProgramWalk::DataFollows() const {
  if (wrapped_) return segment_.endRun < imageRun_;
  return segment_.endRun < map_.runCount() || (round_ && imageRun_ > 0);
}

StoredLineAt ProgramWalk::Read() {
  if (address_ < segment_.start) {  // no data at the image's start
    StoredLineAt none;
    none.problem = StoredLineAt::Problem::kNoData;
    return none;
  }
  return ReadAt(segment_, cursor_, address_, scratch_);
}

StoredLineAt ProgramWalk::ReadAt(const Segment& segment, Cursor& cursor, std::uint64_t address,
                                 char* scratch) const {
  using Problem = StoredLineAt::Problem;
  StoredLineAt at;
  const std::uint64_t left = segment.end - address;
  if (left < 5) {
    at.problem = left == 0 ? Problem::kNoData : Problem::kCutShort;
    return at;
  }
  const std::string_view head = map_.BytesAt(cursor, address, 5, scratch);
  at.number = BigEndian({head.data(), 4});
  at.length = static_cast<unsigned char>(head[4]);
  if (at.length % 4 != 3) {
    at.problem = Problem::kLengthRule;
    return at;
  }
  if (left < 5 + at.length) {
    at.problem = Problem::kRunsPast;
    return at;
  }
  at.stored = {map_.BytesAt(cursor, address, 5 + at.length, scratch).data() + 5, at.length};
  at.nul = at.stored.find('\0');
  if (at.nul == std::string_view::npos) at.problem = Problem::kNoNul;
  return at;
}

bool ProgramWalk::EndsARecord(Cursor cursor, std::uint64_t end) const {
  map_.MoveTo(cursor, end - 1);
  return map_.RecordEnd(map_.run(cursor.run), cursor.record) == end;
}

Evidence ProgramWalk::Judge(const Segment& segment, Cursor cursor, std::uint64_t address, const StoredLineAt& at,
                            std::optional<std::uint32_t> before) const {
  // A conversion ends every stored line with a record, and puts no bytes of
  // another in it.
  if (!EndsARecord(cursor, address + at.size())) return Evidence::kRejected;
  if (at.IsEndLine()) return Evidence::kConfirmed;
  if (before && at.number <= *before) return Evidence::kRejected;
  return JudgeNumber(segment, cursor, address, at);
}

Evidence ProgramWalk::JudgeNumber(const Segment& segment, Cursor cursor, std::uint64_t address,
                                  const StoredLineAt& at) const {
  char scratch[5 + 255];
  const StoredLineAt next = ReadAt(segment, cursor, address + at.size(), scratch);
  if (!StartsSoundStoredLine(next)) return Evidence::kDoubtful;
  if (next.IsEndLine()) return Evidence::kConfirmed;
  return at.number < next.number ? Evidence::kConfirmed : Evidence::kRejected;
}

bool ProgramWalk::EndLineFollows(const Segment& segment, Cursor cursor, std::uint64_t address,
                                 const StoredLineAt& at) const {
  char scratch[5 + 255];
  return ReadAt(segment, cursor, address + at.size(), scratch).IsEndLine();
}

// A conversion fills every record of a stored line but its last: a record
// after a shorter one, or after a gap too short to have held a full one,
// starts a stored line of its own.
bool ProgramWalk::MayContinueALine(std::size_t run, std::uint64_t record) const {
  const Run& data = map_.run(run);
  const std::uint64_t at = map_.RecordAddress(data, record);
  if (record > data.firstRecord) return at - map_.RecordAddress(data, record - 1) >= kRecordDataBytes;
  while (run > 0 && map_.run(run - 1).recordCount == 0) --run;  // left out as placed twice
  if (run == 0) return true;
  const Run& before = map_.run(run - 1);
  const std::uint64_t end = map_.End(before);
  if (end > at) return true;
  if (end < at) return at - end >= kRecordDataBytes;
  const std::uint64_t last = before.firstRecord + before.recordCount - 1;
  return at - map_.RecordAddress(before, last) >= kRecordDataBytes;
}

Evidence ProgramWalk::JudgeStart() {
  const StoredLineAt at = Read();
  if (at.problem != StoredLineAt::Problem::kNone || at.IsEndLine()) return Evidence::kConfirmed;
  // Stored lines that chain to an end line are an image of their own,
  // whatever their numbers and record layout; and where the line after the
  // first cannot be read, nothing speaks against it.
  // Bytes after its NUL that are not NUL may be the lines after it, when a
  // record among them starts a stored line that fits the line after it. A
  // number or a record layout that does not fit leaves it in doubt:
  // another tool may write any.
  // A record lost before it in the file (one that could not be read) may
  // have held its start: then only a line after it whose number fits
  // confirms it.
  if (!at.PaddingIsNul()) {
    if (SwallowsAStoredLine(at)) return Evidence::kRejected;
    return ChainsToAnEndLine(cursor_, address_) && !damagedBefore_ ? Evidence::kConfirmed : Evidence::kDoubtful;
  }
  const Evidence evidence = Judge(segment_, cursor_, address_, at, std::nullopt);
  if (damagedBefore_) {
    const bool numberFits = evidence == Evidence::kConfirmed &&
                            (!NumberMayBeText(at.number) || !EndLineFollows(segment_, cursor_, address_, at));
    return numberFits ? Evidence::kConfirmed : Evidence::kDoubtful;
  }
  if (evidence != Evidence::kRejected || ChainsToAnEndLine(cursor_, address_)) return Evidence::kConfirmed;
  return Evidence::kDoubtful;
}

bool ProgramWalk::SwallowsAStoredLine(const StoredLineAt& at) const {
  const std::uint64_t end = address_ + at.size();
  Cursor cursor = cursor_;
  for (std::uint64_t record = cursor.record + 1;; ++record) {
    const Run& run = map_.run(cursor.run);
    if (record == run.firstRecord + run.recordCount) {
      if (cursor.run + 1 == segment_.endRun) return false;
      cursor.run += 1;
      record = map_.run(cursor.run).firstRecord;
    }
    const std::uint64_t address = map_.RecordAddress(map_.run(cursor.run), record);
    if (address >= end) return false;
    cursor.record = record;
    char scratch[5 + 255];
    Cursor reading = cursor;
    const StoredLineAt inner = ReadAt(segment_, reading, address, scratch);
    // A conversion puts a stored line's first 16 bytes (all of a shorter
    // one) in one record: a record that holds fewer is no such start, as in
    // a file of records of a byte or two.
    const std::uint64_t inRecord = map_.RecordEnd(map_.run(cursor.run), record) - address;
    if (StartsSoundStoredLine(inner) && inRecord >= std::min<std::uint64_t>(inner.size(), kRecordDataBytes) &&
        (Judge(segment_, cursor, address, inner, std::nullopt) != Evidence::kRejected ||
         ChainsToAnEndLine(cursor, address))) {
      return true;
    }
  }
}

bool ProgramWalk::ChainsToAnEndLine(Cursor cursor, std::uint64_t address) const {
  char scratch[5 + 255];
  for (;;) {
    const StoredLineAt at = ReadAt(segment_, cursor, address, scratch);
    if (at.problem != StoredLineAt::Problem::kNone) return false;
    if (at.IsEndLine()) return true;
    address += at.size();
  }
}

bool ProgramWalk::PickUp(LostStretch& lost, std::optional<std::uint32_t> before,
                         std::optional<std::uint64_t> damagedEnd, StoredLineView::Doubt& doubt) {
  map_.MoveTo(cursor_, address_);
  const Cursor from = cursor_;
  Segment segment = segment_;
  std::size_t run = from.run;
  bool past = false;  // every record from here on lies after the damage
  auto skip = [&](std::size_t line) {
    lost.firstRecordLine = lost.firstRecordLine == 0 ? line : std::min(lost.firstRecordLine, line);
    lost.lastRecordLine = std::max(lost.lastRecordLine, line);
  };
  for (;; ++run) {
    if (run == map_.runCount() && !wrapped_ && round_) {
      // The address space goes round: the data at its bottom comes next.
      wrapped_ = past = true;
      run = 0;
      segment.endRun = 0;
    }
    if (run == map_.runCount() || (wrapped_ && run == imageRun_)) break;
    if (run == segment.endRun) segment = map_.SegmentAt(run);
    const Run& data = map_.run(run);
    if (!past && map_.End(data) <= address_) continue;
    // In the run the walk stopped in, the records before its place are behind.
    const std::uint64_t first = run == from.run && !past ? from.record : data.firstRecord;
    for (std::uint64_t record = first; record < data.firstRecord + data.recordCount; ++record) {
      const std::uint64_t at = map_.RecordAddress(data, record);
      if (!past && map_.RecordEnd(data, record) <= address_) continue;
      if (past || at > address_) {
        Cursor cursor{run, record};
        const StoredLineAt candidate = ReadAt(segment, cursor, at, scratch_);
        Evidence evidence = StartsSoundStoredLine(candidate)
                                ? Judge(segment, Cursor{run, record}, at, candidate, before)
                                : Evidence::kRejected;
        // The end line after it bounds no number: the last line's own data
        // ends there too. The record is a line of its own where the damaged
        // line's header says it ends before it, or where it cannot be the
        // next record of a line.
        const std::uint64_t placed = past ? at + kAddressSpace : at;
        if (evidence == Evidence::kConfirmed && !candidate.IsEndLine() && (!damagedEnd || placed < *damagedEnd) &&
            NumberMayBeText(candidate.number) && MayContinueALine(run, record) &&
            EndLineFollows(segment, Cursor{run, record}, at, candidate)) {
          evidence = Evidence::kDoubtful;
        }
        if (evidence != Evidence::kRejected) {
          doubt = evidence == Evidence::kDoubtful ? StoredLineView::Doubt::kPickedUp : StoredLineView::Doubt::kNone;
          lost.to = placed;
          segment_ = segment;
          cursor_ = Cursor{run, record};
          address_ = at;
          return true;
        }
      }
      skip(map_.record(record).line);
    }
  }
  lost.to = std::max(address_, map_.End(map_.run(map_.runCount() - 1)));
  return false;
}

}  // namespace

void WalkStoredLines(const AddressMap& map, const WalkStart& start, WalkVisitor& visitor) {
  using Problem = StoredLineAt::Problem;
  ProgramWalk walk(map, start);
  std::optional<std::uint32_t> listed;   // the number of the last line met
  std::optional<std::uint32_t> trusted;  // the same, of the last line not doubtful
  using Doubt = StoredLineView::Doubt;
  Doubt doubt = Doubt::kNone;            // of the stored line at the walk's address
  // A start found from the data may lie past a lost first record, inside a
  // stored line: it is judged as a pick-up is.
  bool pickUpFirst = false;
  if (!start.startGiven) {
    const Evidence evidence = walk.JudgeStart();
    if (evidence == Evidence::kDoubtful) doubt = Doubt::kAtStart;
    if (evidence == Evidence::kRejected) {
      visitor.OnUnfitStart(walk.address());
      pickUpFirst = true;
    }
  }
  for (;;) {
    bool noData = false;
    std::optional<std::uint64_t> damagedEnd;  // where the damaged line's header says it ends
    if (!pickUpFirst) {
      const StoredLineAt at = walk.Read();
      if (at.problem == Problem::kNone) {
        if (at.IsEndLine()) return visitor.OnEndLine(walk.address(), walk.segment());
        visitor.OnStoredLine(at, {static_cast<std::uint32_t>(walk.address()), at.number,
                                  std::string_view(at.stored.data(), at.nul), walk.RecordLine(), doubt});
        listed = at.number;
        if (doubt == Doubt::kNone) trusted = at.number;
        doubt = Doubt::kNone;
        walk.Next(at);
        continue;
      }
      noData = at.problem == Problem::kNoData;
      if (at.problem == Problem::kRunsPast || at.problem == Problem::kNoNul) damagedEnd = walk.address() + at.size();
      if (!noData) {
        const auto gap = walk.DataFollows() ? std::optional(walk.segment().end) : std::nullopt;
        visitor.OnDamage(at, walk.address(), gap);
      }
    }
    pickUpFirst = false;
    // Every stored line starts a record: past the damage, the next record
    // that starts a sound stored line is where the walk goes on.
    LostStretch lost;
    lost.from = walk.address();
    lost.after = listed;
    const bool pickedUp = walk.PickUp(lost, trusted, damagedEnd, doubt);
    if (pickedUp) {
      const StoredLineAt next = walk.Read();
      lost.endLine = next.IsEndLine();
      if (!lost.endLine) lost.before = next.number;
    }
    // A missing end line after the last stored line loses nothing.
    const bool lostNothing = !pickedUp && lost.firstRecordLine == 0 && lost.to == lost.from;
    if (!lostNothing) visitor.OnLost(lost);
    if (!pickedUp) {
      if (noData) visitor.OnNoEndLine(walk.segment());
      return;
    }
  }
}

void ChainCheck::OnStoredLine(const StoredLineAt& at, const StoredLineView& line) {
  ++report_.storedLines;
  if (line.doubtful()) errors_.AddMade(line.line, [&] { return DoubtfulText(line); });
  if (!withNotes_) return;
  if (const auto kind = NoteOn(at, line.text, listed_, normalised_)) {
    report_.notes.push_back({line.line, line.number, *kind});
  }
}

void ChainCheck::OnEndLine(std::uint64_t address, const Segment& segment) {
  const std::uint64_t next = address + 8;
  if (next != segment.end) {
    errors_.AddMade(map_.LineAt(next), [&] { return "data after the end line at " + Address(address); });
  }
}

void ChainCheck::OnDamage(const StoredLineAt& at, std::uint64_t address, std::optional<std::uint64_t> gap) {
  using Problem = StoredLineAt::Problem;
  errors_.AddMade(map_.LineAt(address), [&] {
    std::string text = "stored line at " + Address(address) + ": ";
    const std::string length = "length byte " + std::to_string(at.length);
    const std::string where = gap ? "a gap at " + Address(*gap) : "the end of the image";
    switch (at.problem) {
      case Problem::kCutShort: return text + "cut short by " + where;
      case Problem::kLengthRule: return text + length + " does not leave 3 over when divided by 4";
      case Problem::kRunsPast:
        return text + length + (gap ? " runs into " + where : " runs past the end of the image");
      case Problem::kNoNul: return text + "its text has no NUL";
      case Problem::kNoData: case Problem::kNone: break;
    }
    return text;
  });
}

void ChainCheck::OnUnfitStart(std::uint64_t address) {
  errors_.AddMade(map_.LineAt(address), [&] {
    return "the image's start " + Address(address) +
           " holds no stored line that fits the lines after it: its first record may be lost";
  });
}

void ChainCheck::OnNoEndLine(const Segment& segment) {
  errors_.Add(map_.LastLine(segment), "the image has no end line");
}

}  // namespace tamso
