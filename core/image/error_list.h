// The reader's errors of one group: the first kShownErrors by line are kept,
// the others only counted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image_reader.h"

namespace tamso {

// Errors kept up to kShownErrors, those with the lowest lines first; the
// others are only counted, so that a file of nothing but damage costs no
// more memory than a sound one.
class ErrorList {
 public:
  // False when an error at `line` would only be counted.
  bool Shows(std::size_t line) const { return kept_.size() < kShownErrors || line < highest_; }

  void Add(std::size_t line, std::string text) {
    ++count_;
    if (!Shows(line)) return;
    kept_.push_back({line, std::move(text)});
    if (kept_.size() == 2 * kShownErrors) Trim();
  }
  // Adds an error whose text is made only where it is shown.
  template <typename MakeText>
  void AddMade(std::size_t line, MakeText makeText) {
    if (Shows(line)) {
      Add(line, makeText());
    } else {
      ++count_;
    }
  }

  std::size_t count() const { return count_; }

  // The errors shown, by line, then one that counts the others as `what`.
  void AppendTo(std::vector<ImageDiagnostic>& out, std::string_view what) const {
    ErrorList sorted = *this;
    sorted.Trim();
    out.insert(out.end(), sorted.kept_.begin(), sorted.kept_.end());
    if (count_ > sorted.kept_.size()) {
      out.push_back({0, std::to_string(count_ - sorted.kept_.size()) + " more " + std::string(what) + " not shown"});
    }
  }

 private:
  void Trim() {
    std::stable_sort(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
    if (kept_.size() > kShownErrors) kept_.resize(kShownErrors);
    if (kept_.size() == kShownErrors) highest_ = kept_.back().line;
  }

  std::vector<ImageDiagnostic> kept_;
  std::size_t count_ = 0;
  std::size_t highest_ = SIZE_MAX;  // a full list takes only lines below it
};

}  // namespace tamso
