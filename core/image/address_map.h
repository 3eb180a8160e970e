// The data of an S-record file placed in the 32-bit address space: its bytes
// kept once in the order of the file, runs of records that follow each other
// placing them, data placed twice left out, and the wrap past $FFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tamso {

class ErrorList;

inline constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// Where a data record's bytes start: in its run, and its line in the file.
struct RecordStart {
  std::uint32_t offset;
  std::uint32_t line;
};

// Data records that follow each other both in the file and in the address
// space. `start` counts on past $FFFFFFFF for the data that continues an
// image across the wrap.
struct Run {
  std::uint64_t start;
  std::uint64_t bytes;        // offset of its first byte in the byte store
  std::uint64_t firstRecord;  // index of its first RecordStart
  std::uint32_t size;
  std::uint32_t recordCount;  // 0 marks a run left out as data placed twice
};

// Runs that follow each other in the address space without a gap.
struct Segment {
  std::uint64_t start;
  std::uint64_t end;
  std::size_t firstRun;
  std::size_t endRun;  // one past its last run
};

// A position for walks that only go forward: the run of an address and the
// record in it.
struct Cursor {
  std::size_t run;
  std::uint64_t record;
};

class AddressMap {
 public:
  // `recordHint`: how many data records the file may hold; a hint only.
  explicit AddressMap(std::size_t recordHint);
  ~AddressMap();
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;

  // Keeps a data record's bytes; a record without data places nothing. A
  // record whose every byte is placed already is data placed twice and is
  // not kept: false, and `errors` is told.
  bool Add(std::uint32_t address, std::string_view data, std::size_t line, ErrorList& errors);
  // Once every record is in: orders the runs by address, leaves out data
  // placed twice (telling `errors`) and joins the data across the wrap.
  void Place(ErrorList& errors);

  bool empty() const { return runs_.empty(); }
  std::size_t runCount() const { return runs_.size(); }
  const Run& run(std::size_t index) const { return runs_[index]; }
  const RecordStart& record(std::uint64_t index) const { return recordStarts_[index]; }
  std::uint64_t End(const Run& run) const { return run.start + run.size; }
  // The address of a record of `run`, and one past its data.
  std::uint64_t RecordAddress(const Run& run, std::uint64_t record) const {
    return run.start + recordStarts_[record].offset;
  }
  std::uint64_t RecordEnd(const Run& run, std::uint64_t record) const;

  Segment SegmentAt(std::size_t run) const;
  // The run the image starts with: the first data from `start` on. By
  // default, where the file's first data records start data after a stretch
  // without any, as a conversion writes them (so that an image that wraps is
  // found even where the record that reaches $FFFFFFFF is lost); in a file
  // of another order, the lowest data, or, where data reaches $FFFFFFFF,
  // where data starts after the widest stretch without data, round the top.
  std::optional<std::size_t> ImageRun(std::optional<std::uint32_t> start) const;
  // True when the data below the image comes after it, round $FFFFFFFF:
  // by default, where data reaches $FFFFFFFF, or where the image starts
  // with the file's first data record.
  bool RoundTheTop(std::optional<std::uint32_t> start) const;

  // The line of the record that holds `address`; 0 where no data is.
  std::size_t LineAt(std::uint64_t address) const;
  std::size_t FirstLine(const Segment& segment) const;
  std::size_t LastLine(const Segment& segment) const;

  void MoveTo(Cursor& cursor, std::uint64_t address) const;
  // `size` bytes from `address`, all in the cursor's segment: in place where
  // they lie in one block, else copied to `scratch`.
  std::string_view BytesAt(Cursor& cursor, std::uint64_t address, std::size_t size, char* scratch) const;

 private:
  class ByteStore;

  std::size_t LineIn(const Run& run, std::uint64_t address) const;
  // The addresses placed so far, [start, end) by start, joined where they
  // touch; each within the address space.
  bool Covers(std::uint64_t from, std::uint64_t to) const;
  void Cover(std::uint64_t from, std::uint64_t to);
  // Keeps a record that places new bytes.
  bool Keep(std::uint32_t address, std::string_view data, std::size_t line);
  // The line of a record kept so far that holds `address`, looked for from
  // the latest on.
  std::size_t EarlierLineAt(std::uint64_t address) const;
  void DropOverlaps(ErrorList& errors);
  void JoinAcrossTheWrap(ErrorList& errors);
  // Leaves out the records of `run` that hold data below `to`.
  void TrimHead(Run& run, std::uint64_t to);
  std::size_t AfterTheWidestGap() const;
  // The run that starts with the file's first data record, where that run
  // starts a segment.
  std::optional<std::size_t> FindFirstInTheFile() const;
  // True when the file's first data records follow each other in the
  // address space, as a conversion writes them, but for one stretch lost.
  bool BeginsInOrder() const;

  std::unique_ptr<ByteStore> bytes_;
  std::vector<RecordStart> recordStarts_;  // every data record, in the order of the file
  std::vector<Run> runs_;                  // by address once placed
  std::optional<std::size_t> firstInTheFile_;  // FindFirstInTheFile, once placed
  std::map<std::uint64_t, std::uint64_t> covered_;  // until placed
  std::map<std::uint64_t, std::uint64_t>::iterator lastCovered_ = covered_.end();  // the last one grown
  // Where the file's first data records kept lie, [start, end).
  static constexpr std::size_t kFirstRecords = 8;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> firstRecords_;
};

}  // namespace tamso
