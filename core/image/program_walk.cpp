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

}  // namespace

ProgramWalk::ProgramWalk(const AddressMap& map, std::size_t imageRun, bool roundTheTop)
    : map_(map),
      imageRun_(imageRun),
      round_(roundTheTop),
      segment_(map.SegmentAt(imageRun)),
      cursor_{segment_.firstRun, map.run(segment_.firstRun).firstRecord},
      address_(segment_.start) {}

StoredLineAt ProgramWalk::Read() { return ReadAt(segment_, cursor_, address_, scratch_); }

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

bool ProgramWalk::StartsSoundStoredLine(const Segment& segment, Cursor cursor, std::uint64_t address) const {
  char scratch[5 + 255];
  const StoredLineAt at = ReadAt(segment, cursor, address, scratch);
  return at.problem == StoredLineAt::Problem::kNone && at.PaddingIsNul();
}

bool ProgramWalk::PickUp(LostStretch& lost) {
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
      if ((past || at > address_) && StartsSoundStoredLine(segment, Cursor{run, record}, at)) {
        lost.to = past ? at + kAddressSpace : at;
        segment_ = segment;
        cursor_ = Cursor{run, record};
        address_ = at;
        return true;
      }
      skip(map_.record(record).line);
    }
  }
  lost.to = std::max(address_, map_.End(map_.run(map_.runCount() - 1)));
  return false;
}

void CheckStoredLines(const AddressMap& map, std::size_t imageRun, ImageReport& report, ErrorList& errors,
                      bool withNotes) {
  using Problem = StoredLineAt::Problem;
  ProgramWalk walk(map, imageRun, false);
  const Segment& image = walk.segment();
  std::string listed, normalised;
  auto fail = [&](const char* what, unsigned length = 0) {
    errors.AddMade(map.LineAt(walk.address()), [&] {
      std::string text = "stored line at " + Address(walk.address()) + ": ";
      if (length == 0) return text + what;
      return text + "length byte " + std::to_string(length) + what;
    });
  };
  for (;;) {
    const StoredLineAt at = walk.Read();
    switch (at.problem) {
      case Problem::kNoData:
        errors.Add(map.LastLine(image), "the image has no end line");
        return;
      case Problem::kCutShort:
        return fail("cut short by the end of the image");
      case Problem::kLengthRule:
        return fail(" does not leave 3 over when divided by 4", at.length);
      case Problem::kRunsPast:
        return fail(" runs past the end of the image", at.length);
      case Problem::kNoNul:
        fail("its text has no NUL");
        walk.Next(at);
        continue;
      case Problem::kNone:
        break;
    }
    if (at.IsEndLine()) {
      const std::uint64_t next = walk.address() + at.size();
      if (next != image.end) {
        errors.AddMade(map.LineAt(next), [&] { return "data after the end line at " + Address(walk.address()); });
      }
      return;
    }
    ++report.storedLines;
    if (withNotes) {
      const std::string_view text = at.stored.substr(0, at.nul);
      if (const auto kind = NoteOn(at, text, listed, normalised)) {
        report.notes.push_back({walk.RecordLine(), at.number, *kind});
      }
    }
    walk.Next(at);
  }
}

void ListStoredLines(const AddressMap& map, std::size_t imageRun, bool roundTheTop,
                     const std::function<void(const StoredLineView&)>& onStoredLine,
                     const std::function<void(const LostStretch&)>& onLost) {
  ProgramWalk walk(map, imageRun, roundTheTop);
  std::optional<std::uint32_t> listed;  // the number of the last line listed
  for (;;) {
    const StoredLineAt at = walk.Read();
    if (at.problem == StoredLineAt::Problem::kNone) {
      if (at.IsEndLine()) return;
      if (onStoredLine) {
        onStoredLine({static_cast<std::uint32_t>(walk.address()), at.number, at.stored.substr(0, at.nul),
                      walk.RecordLine()});
      }
      listed = at.number;
      walk.Next(at);
      continue;
    }
    // Every stored line starts a record: past the damage, the next record
    // that starts a sound stored line is where the listing goes on.
    LostStretch lost;
    lost.from = walk.address();
    lost.after = listed;
    const bool pickedUp = walk.PickUp(lost);
    if (pickedUp) {
      const StoredLineAt next = walk.Read();
      lost.endLine = next.IsEndLine();
      if (!lost.endLine) lost.before = next.number;
    }
    // A missing end line after the last stored line loses nothing.
    const bool lostNothing = !pickedUp && lost.firstRecordLine == 0 && lost.to == lost.from;
    if (onLost && !lostNothing) onLost(lost);
    if (!pickedUp) return;
  }
}

}  // namespace tamso
