// Micro-benchmarks of the conversion core, in MB/s of source text.
//
//   build/bin/tamso_bench                          # all of them
//   build/bin/tamso_bench --benchmark_min_time=0.01  # a quick smoke run
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "convert/normalise.h"
#include "convert/source.h"
#include "convert/srecord.h"

namespace {

// Line texts of the kind Kelvra programs hold, without line numbers.
constexpr std::array<std::string_view, 16> kBodies = {
    "print \"Hello, world\"",
    "if a>10 then goto 200  ' it's the main loop",
    "for i=1 to 100:print i, i*i:next i",
    "a$=\"Enter your name\":input a$",
    "gosub 1000",
    "data 12,34,56,78,90,123,4567,8901",
    "x=int(rnd(1)*6)+1:if x<3 then print chr$(65+x);",
    "print mid$(n$,2,3);left$(n$,4);right$(n$,1)  ' cut the name",
    "locate 10,5:print \"GAME OVER - press any key to continue\";",
    "return",
    "open \"scores.dat\" for input as #1:line input #1,s$:close #1",
    "rem set up the screen",
    "poke 53280,peek(53281) and 15",
    "on k goto 100,200,300,400",
    "while c<10:c=c+1:wend",
    "end",
};

// A source text of about `size` bytes: CR LF lines, ascending numbers and
// one whole-line comment in ten.
std::string MakeSource(std::size_t size) {
  std::mt19937 random(12345);
  std::string text;
  text.reserve(size + 512);
  for (unsigned number = 10; text.size() < size; number += 10) {
    if (random() % 10 == 0) {
      text += "' a comment line\r\n";
      continue;
    }
    text += std::to_string(number);
    text += ' ';
    text += kBodies[random() % kBodies.size()];
    text += "\r\n";
  }
  return text;
}

// The lines of a source as the encoder or the normaliser sees them.
std::vector<std::string> MakeLines(bool normalised) {
  std::vector<std::string> lines = tamso::SplitSourceText(MakeSource(1 << 20));
  if (normalised) {
    for (auto& line : lines) line = tamso::NormaliseLine(tamso::TrimLine(line));
  }
  return lines;
}

std::size_t TotalBytes(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size();
  return total;
}

// Throws the output away: the encoder's cost alone.
class DiscardSink final : public tamso::OutputSink {
 protected:
  void Deliver(std::string_view chunk) override { benchmark::DoNotOptimize(chunk.data()); }
};

void BM_EncodeLine(benchmark::State& state) {
  const auto lines = MakeLines(true);
  DiscardSink sink;
  tamso::ConversionState conversion{&sink, 0x10000, false};
  for (auto _ : state) {
    for (const auto& line : lines) tamso::EncodeLine(line, false, conversion);
  }
  benchmark::DoNotOptimize(conversion.address);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_EncodeLine);

void BM_NormaliseLine(benchmark::State& state) {
  const auto lines = MakeLines(false);
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(tamso::NormaliseLine(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_NormaliseLine);

// What the conversion run calls: the same, into a reused buffer.
void BM_NormaliseLineInto(benchmark::State& state) {
  const auto lines = MakeLines(false);
  std::string out;
  for (auto _ : state) {
    for (const auto& line : lines) {
      tamso::NormaliseLineInto(line, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_NormaliseLineInto);

// What the conversion run calls: into a fixed buffer, 16 bytes at a time
// where the processor allows, and the byte-at-a-time path beside it.
template <void (*Normalise)(std::string_view, tamso::NormalisedLine&)>
void BM_NormaliseFixed(benchmark::State& state) {
  const auto lines = MakeLines(false);
  tamso::NormalisedLine out;
  for (auto _ : state) {
    for (const auto& line : lines) {
      Normalise(line, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_NormaliseFixed<tamso::NormaliseLine>)->Name("BM_NormaliseLineFixed");
BENCHMARK(BM_NormaliseFixed<tamso::NormaliseLinePortably>)->Name("BM_NormaliseLinePortably");

void BM_SplitLines(benchmark::State& state) {
  const std::string source = MakeSource(4 << 20);
  for (auto _ : state) {
    tamso::MemoryByteSource bytes(source);
    tamso::SplitLineSource lines(bytes);
    for (tamso::SourceLine line; lines.Next(line);) benchmark::DoNotOptimize(line.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_SplitLines);

// A whole conversion of a 4 MiB source into memory.
void BM_ConvertLines(benchmark::State& state) {
  const std::string source = MakeSource(4 << 20);
  for (auto _ : state) {
    tamso::MemoryByteSource bytes(source);
    tamso::SplitLineSource lines(bytes);
    tamso::StringSink sink;
    tamso::ConvertLines(lines, "$10000", sink);
    benchmark::DoNotOptimize(sink.Text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ConvertLines)->Unit(benchmark::kMillisecond);

}  // namespace
