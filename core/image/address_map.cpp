#include "image/address_map.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "image/block_memory.h"
#include "image/error_list.h"
#include "image/image_reader.h"

namespace tamso {
namespace {

// A run never grows past this, so that offsets in it fit 32 bits; a longer
// stretch of data is simply several runs that follow each other.
constexpr std::uint32_t kMaxRunBytes = std::uint32_t{1} << 31;
// The file size is only a hint for the record table: a sparse or lying
// size must not reserve more than this many entries up front.
constexpr std::size_t kMaxReservedRecords = std::size_t{1} << 22;
// The most data bytes one record holds.
constexpr std::uint64_t kMaxRecordBytes = 255;

}  // namespace

// The data bytes of every data record, one after the other in blocks that
// never move: growing costs no copy and no second buffer. The blocks grow
// from 4 KiB to 2 MiB, so that a small file costs little.
class AddressMap::ByteStore {
 public:
  std::uint64_t size() const { return size_; }

  void Append(std::string_view data) {
    if (data.size() <= room_) {  // the usual case: the current block has room
      std::memcpy(free_, data.data(), data.size());
      free_ += data.size();
      room_ -= data.size();
      size_ += data.size();
      return;
    }
    while (!data.empty()) {
      if (room_ == 0) AddBlock(Locate(size_).size);
      const std::size_t piece = std::min(data.size(), room_);
      std::memcpy(free_, data.data(), piece);
      free_ += piece;
      room_ -= piece;
      size_ += piece;
      data.remove_prefix(piece);
    }
  }

  // The `size` bytes from `offset` where they lie in one block; else null.
  const char* Contiguous(std::uint64_t offset, std::size_t size) const {
    const Place at = Locate(offset);
    return at.within + size <= at.size ? blocks_[at.block].get() + at.within : nullptr;
  }

  void CopyOut(std::uint64_t offset, std::size_t size, char* out) const {
    while (size > 0) {
      const Place at = Locate(offset);
      const std::size_t piece = std::min(size, at.size - at.within);
      std::memcpy(out, blocks_[at.block].get() + at.within, piece);
      out += piece;
      offset += piece;
      size -= piece;
    }
  }

 private:
  static constexpr std::size_t kFirstBlockBytes = 4 * 1024;
  static constexpr std::size_t kGrowingBlocks = 9;  // 4 KiB to 1 MiB
  static constexpr std::size_t kBlockBytes = kFirstBlockBytes << kGrowingBlocks;  // 2 MiB
  static constexpr std::uint64_t kGrowingBytes = kBlockBytes - kFirstBlockBytes;

  struct Place {
    std::size_t block;
    std::size_t within;
    std::size_t size;  // of the block
  };
  static Place Locate(std::uint64_t offset) {
    if (offset >= kGrowingBytes) {
      const std::uint64_t past = offset - kGrowingBytes;
      return {kGrowingBlocks + static_cast<std::size_t>(past / kBlockBytes),
              static_cast<std::size_t>(past % kBlockBytes), kBlockBytes};
    }
    std::size_t block = 0, size = kFirstBlockBytes;
    for (; offset >= size; offset -= size, size *= 2) ++block;
    return {block, static_cast<std::size_t>(offset), size};
  }

  struct Free {
    void operator()(char* block) const { FreeBlock(block); }
  };

  void AddBlock(std::size_t size) {
    char* block = AllocateBlock(size == kBlockBytes ? kBlockBytes : 64, size);
    if (!block) throw std::bad_alloc();
    if (size == kBlockBytes) AdviseHugePages(block, size);
    blocks_.emplace_back(block);
    free_ = block;
    room_ = size;
  }

  std::vector<std::unique_ptr<char, Free>> blocks_;
  std::uint64_t size_ = 0;
  char* free_ = nullptr;  // where the next byte goes in the last block
  std::size_t room_ = 0;  // bytes left there
};

AddressMap::AddressMap(std::size_t recordHint) : bytes_(std::make_unique<ByteStore>()) {
  recordStarts_.reserve(std::min(recordHint, kMaxReservedRecords));
  AdviseHugePages(recordStarts_.data(), recordStarts_.capacity() * sizeof recordStarts_[0]);
}

AddressMap::~AddressMap() = default;

bool AddressMap::Covers(std::uint64_t from, std::uint64_t to) const {
  if (to > kAddressSpace) return Covers(from, kAddressSpace) && Covers(0, to - kAddressSpace);
  auto after = covered_.upper_bound(from);
  return after != covered_.begin() && std::prev(after)->second >= to;
}

void AddressMap::Cover(std::uint64_t from, std::uint64_t to) {
  if (to > kAddressSpace) {
    Cover(from, kAddressSpace);
    Cover(0, to - kAddressSpace);
    return;
  }
  auto next = covered_.upper_bound(from);
  auto& joined = lastCovered_;
  if (next != covered_.begin() && std::prev(next)->second >= from) {
    joined = std::prev(next);
    joined->second = std::max(joined->second, to);
  } else {
    joined = covered_.emplace_hint(next, from, to);
  }
  while (next != covered_.end() && next->first <= joined->second) {
    joined->second = std::max(joined->second, next->second);
    next = covered_.erase(next);
  }
}

std::size_t AddressMap::EarlierLineAt(std::uint64_t address) const {
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
    for (const std::uint64_t at : {address, address + kAddressSpace}) {
      if (at >= run->start && at < End(*run)) return LineIn(*run, at);
    }
  }
  return 0;
}

bool AddressMap::Add(std::uint32_t address, std::string_view data, std::size_t line, ErrorList& errors) {
  if (data.empty()) return true;  // a record without data places nothing
  // The usual case first: data that goes on from the last record's.
  const std::uint64_t end = std::uint64_t{address} + data.size();
  if (lastCovered_ != covered_.end() && lastCovered_->second == address && end <= kAddressSpace) {
    const auto next = std::next(lastCovered_);
    if (next == covered_.end() || next->first >= end) {
      lastCovered_->second = end;
      return Keep(address, data, line);
    }
  }
  if (Covers(address, end)) {
    errors.AddMade(line, [&] {
      return "data at " + Address(address) + " overlaps the data of line " + std::to_string(EarlierLineAt(address));
    });
    return false;
  }
  Cover(address, end);
  return Keep(address, data, line);
}

bool AddressMap::Keep(std::uint32_t address, std::string_view data, std::size_t line) {
  if (firstRecords_.size() < kFirstRecords) firstRecords_.push_back({address, address + data.size()});
  const bool continues = !runs_.empty() && End(runs_.back()) % kAddressSpace == address &&
                         runs_.back().size + data.size() <= kMaxRunBytes;
  if (!continues) runs_.push_back(Run{address, bytes_->size(), recordStarts_.size(), 0, 0});
  Run& run = runs_.back();
  recordStarts_.push_back({run.size, static_cast<std::uint32_t>(line)});
  ++run.recordCount;
  run.size += static_cast<std::uint32_t>(data.size());
  bytes_->Append(data);
  return true;
}

void AddressMap::Place(ErrorList& errors) {
  // Ties go by the order of the file, so that the earlier data is kept.
  auto byStart = [](const Run& a, const Run& b) {
    return a.start != b.start ? a.start < b.start : a.firstRecord < b.firstRecord;
  };
  if (!std::is_sorted(runs_.begin(), runs_.end(), byStart)) std::sort(runs_.begin(), runs_.end(), byStart);
  covered_.clear();
  lastCovered_ = covered_.end();
  DropOverlaps(errors);
  JoinAcrossTheWrap(errors);
  if (BeginsInOrder()) firstInTheFile_ = FindFirstInTheFile();
}

void AddressMap::DropOverlaps(ErrorList& errors) {
  std::size_t kept = SIZE_MAX;  // the last run kept: it ends furthest
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (kept != SIZE_MAX && runs_[i].start < End(runs_[kept])) {
      Run& twice = runs_[i];
      errors.AddMade(recordStarts_[twice.firstRecord].line, [&] {
        return "data at " + Address(twice.start) + " overlaps the data of line " +
               std::to_string(LineIn(runs_[kept], twice.start));
      });
      // Its records wholly past the data placed first are placed once: they stay.
      TrimHead(twice, End(runs_[kept]));
      if (twice.recordCount != 0) kept = i;
    } else {
      kept = i;
    }
  }
  std::erase_if(runs_, [](const Run& run) { return run.recordCount == 0; });
}

void AddressMap::JoinAcrossTheWrap(ErrorList& errors) {
  if (runs_.empty() || End(runs_.back()) < kAddressSpace) return;
  const Run& wrapping = runs_.back();
  const std::uint64_t tail = End(wrapping) - kAddressSpace;  // bytes placed from $00000000 on
  std::size_t first = 0;
  for (; first + 1 < runs_.size() && runs_[first].start < tail; ++first) {
    Run& twice = runs_[first];
    errors.AddMade(recordStarts_[twice.firstRecord].line, [&] {
      return "data at " + Address(twice.start) + " overlaps the data of line " +
             std::to_string(LineIn(wrapping, twice.start + kAddressSpace));
    });
    TrimHead(twice, tail);
    if (twice.recordCount != 0) break;  // its rest lies past the wrapping data's end
  }
  // The data that goes on from the wrapping data's end moves behind it.
  std::size_t last = first;
  for (std::uint64_t end = End(wrapping); last + 1 < runs_.size() && runs_[last].start + kAddressSpace == end; ++last) {
    runs_[last].start += kAddressSpace;
    end = End(runs_[last]);
  }
  std::rotate(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(last), runs_.end());
  std::erase_if(runs_, [](const Run& run) { return run.recordCount == 0; });
}

void AddressMap::TrimHead(Run& run, std::uint64_t to) {
  const std::uint64_t endRecord = run.firstRecord + run.recordCount;
  std::uint64_t first = run.firstRecord;  // the first record wholly from `to` on
  while (first < endRecord && RecordAddress(run, first) < to) ++first;
  if (first == endRecord) {
    run.recordCount = 0;
    return;
  }
  const std::uint32_t cut = recordStarts_[first].offset;
  for (std::uint64_t record = first; record < endRecord; ++record) recordStarts_[record].offset -= cut;
  run.recordCount -= static_cast<std::uint32_t>(first - run.firstRecord);
  run.firstRecord = first;
  run.start += cut;
  run.bytes += cut;
  run.size -= cut;
}

Segment AddressMap::SegmentAt(std::size_t run) const {
  Segment segment{runs_[run].start, End(runs_[run]), run, run + 1};
  while (segment.endRun < runs_.size() && runs_[segment.endRun].start == segment.end) {
    segment.end = End(runs_[segment.endRun++]);
  }
  return segment;
}

bool AddressMap::RoundTheTop(std::optional<std::uint32_t> start) const {
  if (!start) return true;
  if (runs_.empty()) return false;
  // Data that reaches $FFFFFFFF goes on at $00000000; and an image that
  // starts with the file's first record, as a conversion writes it, may
  // have lost the record that reached it.
  return End(runs_.back()) >= kAddressSpace || (firstInTheFile_ && ImageRun(start) == firstInTheFile_);
}

std::optional<std::size_t> AddressMap::ImageRun(std::optional<std::uint32_t> start) const {
  if (runs_.empty()) return std::nullopt;
  if (!start) {
    if (firstInTheFile_) return firstInTheFile_;
    return End(runs_.back()) < kAddressSpace ? 0 : AfterTheWidestGap();
  }
  for (std::size_t run = 0; run < runs_.size(); run = SegmentAt(run).endRun) {
    if (runs_[run].start >= *start) return run;
  }
  return std::nullopt;
}

bool AddressMap::BeginsInOrder() const {
  if (firstRecords_.empty()) return true;
  // One damage only: a stretch lost, or one record moved elsewhere (and its
  // own stretch lost with it).
  int deviations = 0;
  std::uint64_t expected = firstRecords_[0].second % kAddressSpace;
  for (std::size_t i = 1; i < firstRecords_.size(); ++i) {
    const std::uint64_t at = firstRecords_[i].first;
    if (at == expected) {
      expected = firstRecords_[i].second % kAddressSpace;
      continue;
    }
    // A lost record leaves a small gap; a record far off is out of place.
    const bool upwards = (at - expected) % kAddressSpace <= kMaxRecordBytes;
    const bool moved = !upwards || (i + 1 < firstRecords_.size() && firstRecords_[i + 1].first == expected);
    if (++deviations > 2 || (deviations == 2 && moved)) return false;
    if (!moved) expected = firstRecords_[i].second % kAddressSpace;
  }
  return true;
}

std::optional<std::size_t> AddressMap::FindFirstInTheFile() const {
  for (std::size_t run = 0; run < runs_.size(); ++run) {
    if (runs_[run].firstRecord != 0) continue;
    // Data that ends just below it, round the top included, is more of the
    // image before a lost record.
    const Run& before = runs_[run == 0 ? runs_.size() - 1 : run - 1];
    const std::uint64_t gap = (runs_[run].start - End(before)) % kAddressSpace;
    const bool afterAGap = runs_.size() == 1 || gap > kMaxRecordBytes;
    return afterAGap ? std::optional(run) : std::nullopt;
  }
  return std::nullopt;  // its data was placed twice and left out
}

std::size_t AddressMap::AfterTheWidestGap() const {
  std::size_t after = 0;
  std::uint64_t widest = runs_.front().start + kAddressSpace - End(runs_.back());  // round the top
  for (Segment segment = SegmentAt(0); segment.endRun < runs_.size(); segment = SegmentAt(segment.endRun)) {
    const std::uint64_t gap = runs_[segment.endRun].start - segment.end;
    if (gap > widest) {
      widest = gap;
      after = segment.endRun;
    }
  }
  return after;
}

std::size_t AddressMap::LineIn(const Run& run, std::uint64_t address) const {
  const auto first = recordStarts_.begin() + static_cast<std::ptrdiff_t>(run.firstRecord);
  const auto offset = address - run.start;
  const auto after = std::upper_bound(first, first + run.recordCount, offset,
                                      [](std::uint64_t value, const RecordStart& r) { return value < r.offset; });
  return after == first ? 0 : std::prev(after)->line;
}

std::size_t AddressMap::LineAt(std::uint64_t address) const {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), address,
                                [](std::uint64_t value, const Run& run) { return value < run.start; });
  if (after == runs_.begin()) return 0;
  const Run& run = *std::prev(after);
  return address < End(run) ? LineIn(run, address) : 0;
}

std::size_t AddressMap::FirstLine(const Segment& segment) const {
  return recordStarts_[runs_[segment.firstRun].firstRecord].line;
}

std::size_t AddressMap::LastLine(const Segment& segment) const {
  const Run& run = runs_[segment.endRun - 1];
  return recordStarts_[run.firstRecord + run.recordCount - 1].line;
}

void AddressMap::MoveTo(Cursor& cursor, std::uint64_t address) const {
  while (cursor.run + 1 < runs_.size() && End(runs_[cursor.run]) <= address) {
    cursor.record = runs_[++cursor.run].firstRecord;
  }
  const Run& run = runs_[cursor.run];
  const std::uint64_t endRecord = run.firstRecord + run.recordCount;
  while (cursor.record + 1 < endRecord && run.start + recordStarts_[cursor.record + 1].offset <= address) {
    ++cursor.record;
  }
}

std::string_view AddressMap::BytesAt(Cursor& cursor, std::uint64_t address, std::size_t size,
                                      char* scratch) const {
  MoveTo(cursor, address);
  const Run* run = &runs_[cursor.run];
  const std::uint64_t offset = run->bytes + (address - run->start);
  if (address + size <= End(*run)) {
    if (const char* bytes = bytes_->Contiguous(offset, size)) return {bytes, size};
  }
  // The bytes lie in several blocks or runs (all of one segment).
  // The next run is looked up only while bytes remain: the last piece may end
  // in the last run, and there is no run after it.
  for (std::size_t copied = 0, next = cursor.run;;) {
    const std::uint64_t at = address + copied;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, End(*run) - at));
    bytes_->CopyOut(run->bytes + (at - run->start), piece, scratch + copied);
    copied += piece;
    if (copied == size) break;
    run = &runs_[++next];
  }
  return {scratch, size};
}

std::uint64_t AddressMap::RecordEnd(const Run& run, std::uint64_t record) const {
  return record + 1 < run.firstRecord + run.recordCount ? RecordAddress(run, record + 1) : End(run);
}

}  // namespace tamso
