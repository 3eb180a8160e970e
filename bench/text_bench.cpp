// bench/text's program: the window's decoding of FILE into editor text and
// its encoding back, as opening and converting do. Prints, in milliseconds,
// the first decode (which builds the code page's table), then the medians
// of REPEATS further decodes and encodes, and the encoding chosen. Exits 1
// if the text does not encode back to the file's bytes.
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "source_text.h"

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Milliseconds(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tamso_text_bench FILE [REPEATS]\n");
    return 2;
  }
  const int repeats = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) {
    std::fprintf(stderr, "tamso_text_bench: cannot read %s\n", argv[1]);
    return 2;
  }
  QElapsedTimer timer;
  timer.start();
  tamso::DecodedText decoded = tamso::DecodeSourceText(bytes);
  const double first = Milliseconds(timer);
  std::vector<double> decodes, encodes;
  std::string out;
  for (int i = 0; i < repeats; ++i) {
    timer.start();
    decoded = tamso::DecodeSourceText(bytes);
    decodes.push_back(Milliseconds(timer));
    out.clear();
    timer.start();
    const qsizetype bad = tamso::EncodeText(decoded.text, decoded.encoding, out, decoded.forms.get());
    encodes.push_back(Milliseconds(timer));
    if (bad >= 0 || out != bytes) {
      std::fprintf(stderr, "tamso_text_bench: the text does not encode back to the file\n");
      return 1;
    }
  }
  std::printf("first %.2f decode %.2f encode %.2f encoding %s\n", first, Median(decodes), Median(encodes),
              tamso::EncodingName(decoded.encoding).toLatin1().constData());
  return 0;
}
