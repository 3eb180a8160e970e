// The reader on random programs' images, each damaged once: every stored
// line that the damage left intact is listed, no line the program did not
// hold is listed unless it is named as doubtful, and the errors name only
// the damaged records and the stored lines they break.
//
// TAMSO_DAMAGE_CASES sets the number of damaged images per kind (default
// 3000); with TAMSO_DAMAGE_RATES set, the rates are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "records.h"

namespace tamso {
namespace {

constexpr std::uint64_t kTop = std::uint64_t{1} << 32;

struct ProgramLine {
  std::uint32_t number;
  std::string text;
  std::size_t firstRecord = 0, endRecord = 0;  // its data records, end exclusive
};

// A program and its converted records, CR LF left off, the S7 last.
struct Image {
  std::vector<ProgramLine> lines;
  std::vector<std::string> records;
  std::uint32_t start = 0;
};

// Texts of printable bytes of every kind, so that the data of a long line
// now and then has the form of a stored line's start.
std::string RandomText(std::mt19937& random) {
  static const std::string kBytes =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !\"#$%&'()*+,-./:;<=>?@[]^_{|}~";
  const std::size_t size = random() % 8 == 0 ? 1 + random() % 3 : 1 + random() % 70;
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += kBytes[random() % kBytes.size()];
  while (text.front() == ' ') text.front() = 'X';
  while (text.back() == ' ') text.back() = 'Y';
  return text;
}

// Where `nearTop`, at most 16 bytes below $FFFFFFFF, so that every image wraps.
std::uint32_t RandomStart(std::mt19937& random, bool wraps, bool nearTop) {
  if (wraps) return static_cast<std::uint32_t>(kTop - 4 * (1 + random() % (nearTop ? 4 : 64)));
  switch (random() % 3) {
    case 0: return 0x10000;
    case 1: return static_cast<std::uint32_t>(random() % 0x8000 * 4);
    default: return static_cast<std::uint32_t>(random()) & ~3u;
  }
}

Image RandomImage(std::mt19937& random, bool wraps, bool nearTop = false) {
  Image image;
  image.start = RandomStart(random, wraps, nearTop);
  const std::size_t count = 1 + random() % 30;
  std::uint32_t number = random() % 100;
  std::vector<std::string> source;
  for (std::size_t i = 0; i < count; ++i) {
    number += 1 + random() % (random() % 4 == 0 ? 5000 : 20);
    const std::string text = RandomText(random);
    image.lines.push_back({number, text});
    source.push_back(std::to_string(number) + " " + text);
  }
  image.records = testing::EncodeAll(source, image.start);
  // Each stored line starts a record of its header and up to 11 bytes of
  // its text; the rest follows in records of 16 bytes.
  std::size_t record = 0;
  for (auto& line : image.lines) {
    const std::size_t length = ((line.text.size() + 1) & ~std::size_t{3}) + 3;
    line.firstRecord = record;
    record += 1 + (length - std::min<std::size_t>(length, 11) + 15) / 16;
    line.endRecord = record;
  }
  return image;
}

std::uint64_t RecordAddress(const std::string& record) { return std::stoull(record.substr(4, 8), nullptr, 16); }
std::uint64_t RecordBytes(const std::string& record) { return std::stoull(record.substr(2, 2), nullptr, 16) - 5; }

enum class Damage { kDeletion, kDuplication, kDigitFlip, kBitFlip, kTypeDigit, kTruncation, kTopRecord, kFirstRecord };

struct DamageKind {
  Damage damage;
  const char* name;
};
constexpr DamageKind kKinds[] = {
    {Damage::kDeletion, "deletion"},     {Damage::kDuplication, "duplication"}, {Damage::kDigitFlip, "digit flip"},
    {Damage::kBitFlip, "bit flip"},      {Damage::kTypeDigit, "type digit"},    {Damage::kTruncation, "truncation"},
    {Damage::kTopRecord, "top record"},  {Damage::kFirstRecord, "first record"},
};

// A damaged image: its text, which of the program's data records the damage
// touched, and the file lines that errors may name.
struct Damaged {
  std::string text;
  std::vector<bool> touched;            // by data record of the original
  std::vector<std::size_t> blamable;    // file lines, sorted
};

std::string Join(const std::vector<std::string>& records) {
  std::string text;
  for (const auto& record : records) text += record + "\r\n";
  return text;
}

// The record holding $FFFFFFFF, or one past the data records where none does.
std::size_t TopRecord(const Image& image) {
  for (std::size_t k = 0; k + 1 < image.records.size(); ++k) {
    const std::uint64_t address = RecordAddress(image.records[k]);
    if (address + RecordBytes(image.records[k]) >= kTop) return k;
  }
  return image.records.size() - 1;
}

Damaged Damage1(const Image& image, Damage damage, std::mt19937& random) {
  const std::size_t data = image.records.size() - 1;  // the S7 is not a data record
  Damaged damaged;
  damaged.touched.assign(data, false);
  std::vector<std::string> records = image.records;
  std::size_t k = random() % data;
  // File lines (1-based) of the original records an error may name: the
  // damaged one's, its neighbours', every record of the stored line it
  // breaks; a damage that moves records shifts them, so both are allowed.
  std::vector<std::size_t> around;
  switch (damage) {
    case Damage::kFirstRecord: k = 0; [[fallthrough]];
    case Damage::kTopRecord:
      if (damage == Damage::kTopRecord) k = TopRecord(image);
      [[fallthrough]];
    case Damage::kDeletion:
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    case Damage::kDuplication: {
      const std::size_t at = random() % (records.size() + 1);
      records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), image.records[k]);
      around.push_back(at + 1);
      break;
    }
    case Damage::kDigitFlip: {
      std::string& record = records[k];
      const std::size_t at = 2 + random() % (record.size() - 2);
      const char* digits = "0123456789ABCDEF";
      char digit;
      do digit = digits[random() % 16]; while (digit == record[at]);
      record[at] = digit;
      break;
    }
    case Damage::kBitFlip: {
      std::string& record = records[k];
      record[random() % record.size()] ^= static_cast<char>(1 << (random() % 7));
      break;
    }
    case Damage::kTypeDigit: {
      std::string& record = records[k];
      char digit;
      do digit = static_cast<char>('0' + random() % 10); while (digit == record[1]);
      record[1] = digit;
      break;
    }
    case Damage::kTruncation: {
      std::string text = Join(records);
      const std::size_t cut = random() % text.size();
      damaged.text = text.substr(0, cut);
      std::size_t kept = 0, offset = 0;
      while (kept < records.size() && offset + records[kept].size() + 2 <= cut) offset += records[kept++].size() + 2;
      for (std::size_t r = kept; r < data; ++r) damaged.touched[r] = true;
      k = std::min(kept, data - 1);
      around.push_back(kept + 1);
      around.push_back(kept);
      break;
    }
  }
  if (damage != Damage::kTruncation) damaged.text = Join(records);
  if (k < data) damaged.touched[k] = true;
  for (const auto& line : image.lines) {
    if (k >= line.firstRecord && k < line.endRecord) {
      for (std::size_t r = line.firstRecord; r < line.endRecord; ++r) around.push_back(r + 1);
    }
  }
  for (std::size_t line : {k, k + 1, k + 2}) around.push_back(line);
  // A record copied ahead of its original moves the lines after it by one.
  const std::size_t shifted = around.size();
  for (std::size_t i = 0; i < shifted; ++i) around.push_back(around[i] + 1);
  std::sort(around.begin(), around.end());
  damaged.blamable = around;
  return damaged;
}

struct Listed {
  std::uint32_t number;
  std::string text;
  bool doubtful;
};

struct Outcome {
  std::size_t lostLines = 0;       // intact stored lines not listed
  std::size_t inventedLines = 0;   // lines listed that the program did not hold, not named doubtful
  std::size_t doubtfulLines = 0;
  std::size_t soundOtherImages = 0;  // lines of a damaged image that is itself sound
  std::size_t strayErrors = 0;     // errors naming a record the damage did not touch
  std::string firstProblem;
};

std::vector<Listed> ListOf(const ImageReader& reader, std::optional<std::uint32_t> start) {
  std::vector<Listed> listed;
  reader.List(start, [&](const StoredLineView& line) {
    listed.push_back({line.number, std::string(line.text), line.doubtful()});
  });
  return listed;
}

Outcome Judge(const Image& image, const Damaged& damaged, Damage damage) {
  Outcome outcome;
  MemoryByteSource bytes(damaged.text);
  const ImageReader reader(bytes);
  const auto listed = ListOf(reader, std::nullopt);
  std::vector<bool> found(image.lines.size(), false);
  for (const auto& line : listed) {
    auto held = std::find_if(image.lines.begin(), image.lines.end(), [&](const ProgramLine& p) {
      return p.number == line.number && p.text == line.text;
    });
    if (held != image.lines.end()) {
      found[static_cast<std::size_t>(held - image.lines.begin())] = true;
    } else if (line.doubtful) {
      ++outcome.doubtfulLines;
    } else if (!reader.Check(std::nullopt, false).ok()) {
      // (Where the damage leaves a sound image of another program, as when
      // the first record's loss leaves records that are one, nothing can
      // tell; those are counted apart.)
      ++outcome.inventedLines;
      if (outcome.firstProblem.empty()) outcome.firstProblem = "invented line " + std::to_string(line.number);
    } else {
      ++outcome.soundOtherImages;
    }
    outcome.doubtfulLines += line.doubtful && held != image.lines.end();
  }
  for (std::size_t i = 0; i < image.lines.size(); ++i) {
    const auto& line = image.lines[i];
    bool intact = true;
    for (std::size_t r = line.firstRecord; r < line.endRecord; ++r) intact = intact && !damaged.touched[r];
    if (intact && !found[i]) {
      ++outcome.lostLines;
      if (outcome.firstProblem.empty()) outcome.firstProblem = "intact line " + std::to_string(line.number) + " lost";
    }
  }
  // A doubtful line is named where it stands: what the damage breaks is
  // the line after it, which would confirm it.
  std::vector<std::string> doubts;
  reader.List(std::nullopt, [&](const StoredLineView& line) {
    if (line.doubtful()) doubts.push_back(DoubtfulText(line));
  });
  for (const auto& error : reader.Check(std::nullopt, false).errors) {
    if (error.line == 0 || std::binary_search(damaged.blamable.begin(), damaged.blamable.end(), error.line)) continue;
    if (std::find(doubts.begin(), doubts.end(), error.text) != doubts.end()) continue;
    ++outcome.strayErrors;
    if (outcome.firstProblem.empty()) {
      outcome.firstProblem = "error names line " + std::to_string(error.line) + ": " + error.text;
    }
  }
  // With the image's start named, a lost first record lists the same lines,
  // but for one that the start found without it names as doubtful.
  // (A named start above all the data that is left, of an image that
  // wraps, finds no data from it on.)
  const bool dataAboveTheStart = reader.Check(image.start, false).start >= image.start;
  if (damage == Damage::kFirstRecord && dataAboveTheStart && !reader.Check(std::nullopt, false).ok()) {
    auto named = ListOf(reader, image.start);
    auto sure = listed;
    for (auto* listing : {&named, &sure}) {
      std::erase_if(*listing, [](const Listed& line) { return line.doubtful; });
    }
    const bool same = std::equal(sure.begin(), sure.end(), named.begin(), named.end(),
                                 [](const Listed& a, const Listed& b) { return a.number == b.number && a.text == b.text; });
    if (!same && outcome.firstProblem.empty()) outcome.firstProblem = "another listing with -a";
    outcome.lostLines += !same;
  }
  return outcome;
}

std::size_t CasesPerKind() {
  const char* cases = std::getenv("TAMSO_DAMAGE_CASES");
  return cases ? std::strtoul(cases, nullptr, 10) : 3000;
}

TEST(ImageDamage, SoundImagesListEveryLineWithNoError) {
  std::mt19937 random(29);
  for (int i = 0; i < 200; ++i) {
    const Image image = RandomImage(random, i % 4 == 0);
    const std::string text = Join(image.records);
    MemoryByteSource bytes(text);
    const ImageReader reader(bytes);
    const auto report = reader.Check(std::nullopt, false);
    ASSERT_TRUE(report.ok()) << report.errors.front().line << ": " << report.errors.front().text << "\n" << text;
    ASSERT_EQ(report.start, image.start);
    const auto listed = ListOf(reader, std::nullopt);
    ASSERT_EQ(listed.size(), image.lines.size());
    for (std::size_t n = 0; n < listed.size(); ++n) {
      EXPECT_EQ(listed[n].number, image.lines[n].number);
      EXPECT_EQ(listed[n].text, image.lines[n].text);
      EXPECT_FALSE(listed[n].doubtful);
    }
  }
}

TEST(ImageDamage, EachKindOfDamageLosesNoIntactLineAndInventsNone) {
  const std::size_t cases = CasesPerKind();
  for (const auto& kind : kKinds) {
    std::mt19937 random(2026 + static_cast<unsigned>(kind.damage));
    std::size_t lost = 0, invented = 0, stray = 0, doubtful = 0, soundOther = 0;
    for (std::size_t i = 0; i < cases; ++i) {
      const bool wraps = kind.damage == Damage::kTopRecord || random() % 5 == 0;
      const Image image = RandomImage(random, wraps, kind.damage == Damage::kTopRecord);
      const Damaged damaged = Damage1(image, kind.damage, random);
      const Outcome outcome = Judge(image, damaged, kind.damage);
      lost += outcome.lostLines != 0;
      invented += outcome.inventedLines != 0;
      stray += outcome.strayErrors != 0;
      doubtful += outcome.doubtfulLines != 0;
      soundOther += outcome.soundOtherImages != 0;
      EXPECT_TRUE(outcome.firstProblem.empty()) << kind.name << " case " << i << ": " << outcome.firstProblem
                                                << "\n" << damaged.text;
      if (const char* dump = std::getenv("TAMSO_DAMAGE_DUMP"); dump && !outcome.firstProblem.empty()) {
        if (FILE* file = std::fopen((std::string(dump) + "/" + kind.name + "-" + std::to_string(i) + ".s").c_str(), "w")) {
          std::fwrite(damaged.text.data(), 1, damaged.text.size(), file);
          std::fclose(file);
        }
      }
    }
    if (std::getenv("TAMSO_DAMAGE_RATES")) {
      std::printf("%-12s %zu images: lost intact lines %zu, unmarked invented lines %zu, errors naming intact "
                  "records %zu, doubtful lines %zu, sound images of another program %zu\n",
                  kind.name, cases, lost, invented, stray, doubtful, soundOther);
    }
  }
}

}  // namespace
}  // namespace tamso
