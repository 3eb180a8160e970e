// tamso-convert --verify and --list as processes, on real files: the order
// of errors, the forced listing of a damaged image, images across the 4 GiB
// wrap as srec_cat writes them, and memory bounded under RLIMIT_AS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "stored_image.h"
#include "temp_dir.h"

namespace tamso::testing {
namespace {

const std::string kConvert = TAMSO_CONVERT;

ProcessResult Convert(std::vector<std::string> args, const ProcessOptions& options = {}) {
  args.insert(args.begin(), kConvert);
  return RunProcess(args, options);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs tamso-convert with its address space limited to `kib` KiB (0: no
// limit).
ProcessResult ConvertWithin(std::size_t kib, std::vector<std::string> args) {
  const std::string limit = kib == 0 ? "" : "ulimit -v " + std::to_string(kib) + " && ";
  args.insert(args.begin(), {"sh", "-c", limit + "exec \"$0\" \"$@\"", kConvert});
  return RunProcess(args);
}

// Stored lines 100 to 140 with texts "A" to "E", one record each (lines 1-5
// of the file), the end line (line 6) and S7.
std::vector<std::string> FiveLineRecords() {
  std::vector<std::string> records;
  std::uint32_t address = 0x10000;
  for (std::uint32_t n = 0; n < 5; ++n, address += 8) {
    records.push_back(S3Record(address, StoredLineBytes({100 + 10 * n, std::string(1, static_cast<char>('A' + n)), false})));
  }
  records.push_back(S3Record(address, EndLineBytes()));
  return records;
}

std::string Joined(const std::vector<std::string>& records) {
  std::string text;
  for (const auto& record : records) text += record;
  return text + kS7Record;
}

TEST(Reader, RecordErrorsComeBeforeWhatFollowsFromThem) {
  TempDir dir;
  const std::string image = dir / "image.s";
  auto flippedDigit = FiveLineRecords();
  flippedDigit[1][14] = flippedDigit[1][14] == '1' ? '2' : '1';  // in the data of line 110
  auto noCount = FiveLineRecords();
  noCount[2] = "S3\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // each line after "IMAGE"
  };
  const std::vector<Case> cases = {
      {"a flipped data digit", Joined(flippedDigit),
       ":2: error: checksum is 36, should be 26\n"
       ":3: error: gap in the image: no data from $00010008 to $0001000F\n"},
      {"a record without a count", Joined(noCount),
       ":3: error: record without a count\n"
       ":4: error: gap in the image: no data from $00010010 to $00010017\n"},
      {"a NUL byte", Joined(FiveLineRecords()).insert(20, 1, '\0'),
       ":1: error: count says 13 bytes, the record holds 8\n"
       ":1: error: NUL byte: the rest of the file is not read\n"
       ":0: error: no data records\n"
       ":1: error: no termination record (S7, S8 or S9) at the end\n"},
  };
  for (const auto& c : cases) {
    WriteFile(image, c.text);
    const auto run = Convert({"--verify", image});
    EXPECT_EQ(run.exitCode, 1) << c.name;
    std::string expected;
    for (std::size_t pos = 0; pos < c.err.size();) {
      const auto end = c.err.find('\n', pos) + 1;
      std::string line = c.err.substr(pos, end - pos);
      if (line.rfind(":0:", 0) == 0) line.erase(0, 2);  // no line: "IMAGE: error: ..."
      expected += image + line;
      pos = end;
    }
    EXPECT_EQ(run.err, expected) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST(Reader, AForcedListingListsEveryLineThatCanBeRead) {
  TempDir dir;
  const std::string image = dir / "image.s";
  auto lost110 = FiveLineRecords();
  lost110.erase(lost110.begin() + 1);
  auto damaged110And130 = FiveLineRecords();
  damaged110And130[1] = S3Record(0x10008, std::string("\0\0\0\x6E\x04" "B\0\0", 8));  // length byte 4
  damaged110And130[3] = S3Record(0x10018, std::string("\0\0\0\x82\xFF" "D\0\0", 8));  // runs past the end
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::string listing;
    std::vector<std::string> lost;  // each after "IMAGE"
  };
  const std::vector<Case> cases = {
      {"a record lost", lost110, "100 A\n120 C\n130 D\n140 E\n",
       {": error: stored lines lost between line 100 and line 120: $00010008-$0001000F, no readable record holds them\n"}},
      {"two lines damaged", damaged110And130, "100 A\n120 C\n140 E\n",
       {":2: error: stored lines lost between line 100 and line 120: $00010008-$0001000F, the record on line 2\n",
        ":4: error: stored lines lost between line 120 and line 140: $00010018-$0001001F, the record on line 4\n"}},
  };
  for (const auto& c : cases) {
    WriteFile(image, Joined(c.records));
    const auto unforced = Convert({"--list", image});
    EXPECT_EQ(unforced.exitCode, 1) << c.name;
    EXPECT_EQ(unforced.out, "") << c.name;

    const auto forced = Convert({"--list", "--force", image});
    EXPECT_EQ(forced.exitCode, 1) << c.name;
    EXPECT_EQ(forced.out, c.listing) << c.name;
    for (const auto& lost : c.lost) {
      EXPECT_NE(forced.err.find(image + lost), std::string::npos) << c.name << ": " << forced.err;
    }
    // Into a file, the same listing.
    const auto toFile = Convert({"--list", "--force", "-o", dir / "listing.kvb", image});
    EXPECT_EQ(toFile.exitCode, 1) << c.name;
    EXPECT_EQ(ReadFile(dir / "listing.kvb"), c.listing) << c.name;
  }
}

// Ten stored lines of 40 bytes from $10000, each in records of 16, 16 and 8
// bytes (file lines 3n+1 to 3n+3 for line 10(n+1)), the end line on line 31.
std::vector<std::string> TenLineProgram() {
  std::vector<std::string> lines;
  for (int n = 1; n <= 10; ++n) {
    lines.push_back(std::to_string(10 * n) + " PRINT \"LINE NUMBER " + std::to_string(n % 10) + " OF THE TEST\"");
  }
  return lines;
}

// The listing of TenLineProgram without the lines numbered in `lost`.
std::string TenLineListing(const std::set<int>& lost = {}) {
  std::string listing;
  for (const auto& line : TenLineProgram()) {
    if (!lost.count(std::stoi(line))) listing += line + "\n";
  }
  return listing;
}

// The records of the converter's image of TenLineProgram at `address`, each
// without its CR LF, the S7 last.
std::vector<std::string> TenLineRecords(const TempDir& dir, const std::string& address = "0x10000") {
  std::string source;
  for (const auto& line : TenLineProgram()) source += line + "\n";
  WriteFile(dir / "ten.kvb", source);
  const auto run = Convert({"-a", address, "-o", "-", dir / "ten.kvb"});
  std::vector<std::string> records;
  for (std::size_t pos = 0; pos < run.out.size();) {
    const auto end = run.out.find("\r\n", pos);
    records.push_back(run.out.substr(pos, end - pos));
    pos = end + 2;
  }
  return records;
}

std::string JoinedLines(const std::vector<std::string>& records) {
  std::string text;
  for (const auto& record : records) text += record + "\r\n";
  return text;
}

// Each kind of damage costs its own errors and no false follow-on, and a
// forced listing keeps every stored line whose records are whole.
TEST(Reader, DamageGivesItsOwnErrorsAndAForcedListingKeepsTheRest) {
  TempDir dir;
  const auto records = TenLineRecords(dir);
  ASSERT_EQ(records.size(), 32u);
  auto repeated = records;  // sed 1p
  repeated.insert(repeated.begin(), records[0]);
  auto firstLost = records;
  firstLost.erase(firstLost.begin());
  auto middleLost = records;
  middleLost.erase(middleLost.begin() + 4);  // the second record of line 20, at $00010038
  auto wholeLineLost = records;
  wholeLineLost.erase(wholeLineLost.begin() + 3, wholeLineLost.begin() + 6);  // line 20
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> args;  // before IMAGE
    std::string listing;
    std::string err;  // each line after "IMAGE"
  };
  const std::vector<Case> cases = {
      {"a record repeated right after itself", repeated, {}, TenLineListing(),
       ":2: error: data at $00010000 overlaps the data of line 1\n"},
      {"the first record lost, the start given", firstLost, {"-a", "0x10000"}, TenLineListing({10}),
       ": error: no data starts at the image's start $00010000\n"
       ":1: error: stored lines lost before line 20: $00010000-$00010027, records on lines 1-2\n"},
      {"a middle record lost", middleLost, {}, TenLineListing({20}),
       ":4: error: stored line at $00010028: length byte 35 runs into a gap at $00010038\n"
       ":5: error: gap in the image: no data from $00010038 to $00010047\n"
       ":4: error: stored lines lost between line 10 and line 30: $00010028-$0001004F, records on lines 4-5\n"},
      {"a whole stored line lost", wholeLineLost, {}, TenLineListing({20}),
       ":4: error: gap in the image: no data from $00010028 to $0001004F\n"
       ": error: stored lines lost between line 10 and line 30: $00010028-$0001004F, no readable record holds them\n"},
  };
  const std::string image = dir / "image.s";
  for (const auto& c : cases) {
    WriteFile(image, JoinedLines(c.records));
    auto args = c.args;
    args.insert(args.begin(), {"--list", "--force"});
    args.push_back(image);
    const auto forced = Convert(args);
    EXPECT_EQ(forced.exitCode, 1) << c.name;
    EXPECT_EQ(forced.out, c.listing) << c.name;
    std::string expected;
    for (std::size_t pos = 0; pos < c.err.size();) {
      const auto end = c.err.find('\n', pos) + 1;
      expected += image + c.err.substr(pos, end - pos);
      pos = end;
    }
    EXPECT_EQ(forced.err, expected) << c.name;
  }
}

TEST(Reader, ADamagedRecordInSrecCatsLayoutIsNotMissingFromItsCount) {
  TempDir dir;
  WriteFile(dir / "image.s", JoinedLines(TenLineRecords(dir)));
  ASSERT_EQ(RunProcess({"srec_cat", dir / "image.s", "-o", dir / "cat.s"}).exitCode, 0);
  std::string text = ReadFile(dir / "cat.s");
  ASSERT_NE(text.find("\nS5"), std::string::npos) << text;  // srec_cat counts its data records
  // A wrong checksum in line 3, the second data record after the header.
  const auto third = text.find('\n', text.find('\n') + 1) + 1;
  const auto checksumDigit = text.find_first_of("\r\n", third) - 1;
  text[checksumDigit] = text[checksumDigit] == '0' ? '1' : '0';
  WriteFile(dir / "bad.s", text);
  const auto verify = Convert({"--verify", dir / "bad.s"});
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.err.find(dir / "bad.s:3: error: checksum is "), std::string::npos) << verify.err;
  EXPECT_EQ(verify.err.find("count record"), std::string::npos) << verify.err;
  // Sound, the count agrees as well.
  EXPECT_EQ(Convert({"--verify", dir / "cat.s"}).exitCode, 0);
}

TEST(Reader, AStrayRecordFarAboveAnImageDoesNotBecomeItsStart) {
  TempDir dir;
  const auto records = TenLineRecords(dir, "0x100");
  // An 8-byte record at $F0000000 that holds a stored line of its own, "10 ".
  const std::string stray = S3Record(0xF0000000, std::string("\0\0\0\x0A\x03\0\0\0", 8));
  const std::string image = dir / "stray.s";
  WriteFile(image, stray + JoinedLines(records));
  const auto verify = Convert({"--verify", image});
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_EQ(verify.err, image + ":1: error: gap in the image: no data from $00000298 to $EFFFFFFF\n");
  const auto forced = Convert({"--list", "--force", image});
  EXPECT_EQ(forced.out, TenLineListing());
}

TEST(Reader, RecordsWithBlanksAroundThemAreReadAsTheSendingTakesThem) {
  TempDir dir;
  std::string indented;
  for (const auto& record : TenLineRecords(dir)) indented += " \t" + record + " \r\n";
  const std::string image = dir / "indented.s";
  WriteFile(image, indented);
  const auto verify = Convert({"--verify", image});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_EQ(Convert({"--list", image}).out, TenLineListing());
}

TEST(Reader, AnImageAcrossTheWrapVerifiesInSrecCatsOrder) {
  TempDir dir;
  WriteFile(dir / "w.kvb", "10 print \"across the wrap\"\n20 goto 10\n30 end\n");
  ASSERT_EQ(Convert({"-q", "-a", "$FFFFFFF0", dir / "w.kvb"}).exitCode, 0);
  const auto written = Convert({"--list", dir / "w.s"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  // srec_cat writes the same data by address: $00000000 first.
  ASSERT_EQ(RunProcess({"srec_cat", dir / "w.s", "-o", dir / "sorted.s", "-address-length=4"}).exitCode, 0);
  const std::string sorted = ReadFile(dir / "sorted.s");
  const auto first = sorted.find("\nS3");
  ASSERT_NE(first, std::string::npos) << sorted;
  ASSERT_EQ(sorted.substr(first + 5, 8), "00000000") << sorted;
  const auto verify = Convert({"--verify", "-q", dir / "sorted.s"});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find("3 stored lines, $FFFFFFF0-$00000033"), std::string::npos) << verify.out;
  EXPECT_EQ(Convert({"--list", dir / "sorted.s"}).out, written.out);
  EXPECT_EQ(Convert({"--list", "-a", "$FFFFFFF0", dir / "sorted.s"}).out, written.out);
}

TEST(Reader, NotesAndRecordsWithoutData) {
  TempDir dir;
  const std::string image = dir / "image.s";
  std::string text;
  std::uint32_t address = 0x10000;
  const std::vector<StoredText> lines = {{100, "A", false}, {110, "B", false}, {120, "C\nD", false}, {130, "D", false}};
  for (const auto& line : lines) {
    const std::string bytes = StoredLineBytes(line);
    text += S3Record(address, bytes);
    if (line.number == 120) text += S3Record(address + 2, "");  // inside line 120: places nothing
    address += static_cast<std::uint32_t>(bytes.size());
  }
  text += S3Record(address, EndLineBytes()) + kS7Record;
  WriteFile(image, text);
  const auto verify = Convert({"--verify", image});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_EQ(verify.err, image + ":3: note: line 120: its text holds a CR or LF, which splits its listing in two lines\n");
  EXPECT_EQ(verify.out, image + ": 7 records, 4 stored lines, $00010000-$0001002B\n");
}

// What a sound image's records say once they are reversed: every record a
// run of its own.
std::string ReversedImage(std::size_t lines) {
  std::vector<std::string> records;
  std::uint32_t address = 0x10000;
  for (std::size_t n = 1; n <= lines; ++n) {
    const std::string bytes = StoredLineBytes({static_cast<std::uint32_t>(n), "PRINT " + std::to_string(n), false});
    records.push_back(S3Record(address, bytes));
    address += static_cast<std::uint32_t>(bytes.size());
  }
  records.push_back(S3Record(address, EndLineBytes()));
  std::string text;
  for (auto record = records.rbegin(); record != records.rend(); ++record) text += *record;
  return text + kS7Record;
}

TEST(Reader, MemoryStaysBoundedWhateverTheInput) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
  TempDir dir;
  // 20 MB of lines that are no S-records: before, about 1.2 GB.
  {
    std::ofstream garbage(dir / "garbage.s", std::ios::binary);
    std::string mebibyte;
    while (mebibyte.size() < (1 << 20)) mebibyte += "X\n";
    for (int i = 0; i < 20; ++i) garbage << mebibyte;
  }
  // 1M records without data at scattered addresses: before, 230 MB.
  {
    std::ofstream scattered(dir / "scattered.s", std::ios::binary);
    std::uint32_t address = 12345;
    for (int i = 0; i < 1000000; ++i, address = address * 1664525u + 1013904223u) scattered << S3Record(address, "");
    scattered << kS7Record;
  }
  // A sound image of 16 MB, its records in descending address order.
  WriteFile(dir / "reversed.s", ReversedImage(1000000));

  struct Case {
    const char* name;
    std::size_t limitKib;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> err;  // lines the standard error must hold
  };
  const std::vector<Case> cases = {
      {"garbage", 64 * 1024, {"--verify", dir / "garbage.s"}, 1,
       {dir / "garbage.s:100: error: not an S-record\n",
        dir / "garbage.s: error: 10485660 more damaged records not shown\n",
        dir / "garbage.s: error: no data records\n"}},
      {"garbage, forced listing to a file", 64 * 1024,
       {"--list", "--force", "-o", dir / "garbage.kvb", dir / "garbage.s"}, 1,
       {dir / "garbage.s: error: 10485660 more damaged records not shown\n"}},
      {"scattered records without data", 64 * 1024, {"--verify", dir / "scattered.s"}, 1,
       {dir / "scattered.s: error: no data records\n"}},
      {"a reversed image", 160 * 1024, {"--verify", "-q", dir / "reversed.s"}, 0, {}},
      {"a reversed image, listed", 160 * 1024, {"--list", "-o", dir / "reversed.kvb", dir / "reversed.s"}, 0, {}},
      // Too little memory for the image: a clear error, and nothing written.
      {"a reversed image in too little memory", 40 * 1024,
       {"--list", "-o", dir / "short.kvb", dir / "reversed.s"}, 1,
       {dir / "reversed.s: error: out of memory\n"}},
  };
  for (const auto& c : cases) {
    const auto run = ConvertWithin(c.limitKib, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err.substr(0, 2000);
    for (const auto& line : c.err) EXPECT_NE(run.err.find(line), std::string::npos) << c.name << ": " << line;
    if (c.exitCode == 0) {
      EXPECT_EQ(run.err, "") << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir / "reversed.kvb").substr(0, 20), "1 PRINT 1\n2 PRINT 2\n");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"garbage.s", "garbage.kvb", "scattered.s", "reversed.s", "reversed.kvb"}));
}

TEST(Reader, ALargeSparseFileIsReadUpToItsFirstNul) {
  // AddressSanitizer needs more address space than the limit allows: there,
  // the run is without one.
  const std::size_t limitKib = kSanitized ? 0 : 64 * 1024;
  TempDir dir;
  const std::string image = dir / "sparse.s";
  const std::string sound = Joined(FiveLineRecords());
  WriteFile(image, sound);
  if (::truncate(image.c_str(), off_t{1} << 40) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";
  const auto run = ConvertWithin(limitKib, {"--verify", image});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, image + ":8: error: NUL byte: the rest of the file is not read\n");
  EXPECT_EQ(run.out, "");
  // The listing of what came before is whole.
  const auto list = ConvertWithin(limitKib, {"--list", "--force", image});
  EXPECT_EQ(list.out, "100 A\n110 B\n120 C\n130 D\n140 E\n");
}

}  // namespace
}  // namespace tamso::testing

namespace tamso::testing {
namespace {

// The peak resident set of a running process, in KiB (VmHWM).
long PeakResidentKiB(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ReaderMemory, ARecordRepeatedEndlesslyCostsNoMemory) {
  // Every copy after the first places no new byte. Once the pipe has taken
  // 88 MB of them, the reader has read all but a pipe's worth.
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);  // the reader is to hold no write end
  ProcessOptions options;
  options.inputDescriptor = pipeEnds[0];
  const pid_t reader = StartProcess({TAMSO_CONVERT, "--verify", "-"}, options);
  ::close(pipeEnds[0]);
  std::string chunk;
  for (int i = 0; i < 4096; ++i) chunk += "S1130000000102030405060708090A0B0C0D0E0F74\r\n";
  bool written = true;
  for (int i = 0; i < 500 && written; ++i) {
    for (std::size_t done = 0; done < chunk.size() && written;) {
      const ssize_t n = ::write(pipeEnds[1], chunk.data() + done, chunk.size() - done);
      written = n > 0;
      done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  const long peak = PeakResidentKiB(reader);
  ::close(pipeEnds[1]);
  const ProcessResult result = WaitForProcess(reader);
  ASSERT_TRUE(written);
  EXPECT_EQ(result.exitCode, 1);  // data placed twice, no termination record
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "KiB after 88 MB of one record repeated";
}

}  // namespace
}  // namespace tamso::testing
