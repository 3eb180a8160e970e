// What the target says, watched for the texts that matter to a sending:
// the prompt, the error answers, XON and XOFF. Plain C++: the page's
// sending uses it as tamso-send does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

inline constexpr char kXoff = 0x13;  // the receiver asks the sender to stop
inline constexpr char kXon = 0x11;   // and to go on

// Finds a text in bytes that come in pieces, keeping only how much of the
// text the last bytes match (Knuth, Morris and Pratt): memory and time stay
// in proportion to the text and the bytes fed, never to what came before.
class TextWatch {
 public:
  explicit TextWatch(std::string text);
  // Feeds the next bytes; returns how many of them reach to the end of the
  // text's first occurrence, or npos while it has not come.
  std::size_t Feed(std::string_view bytes);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::size_t> border_;  // for each prefix, its longest proper border
  std::size_t matched_ = 0;
};

// The last bytes of a stream, at most `most` of them, and how many came.
class ByteTail {
 public:
  explicit ByteTail(std::size_t most) : most_(most) {}
  void Add(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }
  std::size_t count() const { return count_; }

 private:
  std::size_t most_;
  std::string bytes_;
  std::size_t count_ = 0;
};

// An error text the target said, and its line as far as it had come.
struct TargetError {
  std::string text;
  std::string line;
};

// What the target says, taken in as it comes, in one place for every kind
// of sender: under XON/XOFF those two bytes are taken out and kept as the
// pause they ask for; the rest is matched against the prompt expected and
// the error texts watched for.
class TargetWords {
 public:
  explicit TargetWords(bool xonXoff);

  // Looks for `text` in what comes from now on.
  void Expect(const std::string& text);
  bool expectedArrived() const { return expectedArrived_; }
  // What came while the expected text had not: its last bytes, and the count.
  const ByteTail& beforeExpected() const { return beforeExpected_; }

  // Watches for each of `texts` in what comes from now on, until
  // StopWatching(); the first that comes is kept as error().
  void WatchForErrors(const std::vector<std::string>& texts);
  void StopWatching() { watches_.clear(); }
  const std::optional<TargetError>& error() const { return error_; }

  // The target has said XOFF and not yet XON (under XON/XOFF only).
  bool paused() const { return paused_; }

  // Takes in the next bytes; returns them without the flow bytes, valid
  // until the next call.
  std::string_view Take(std::string_view bytes);

 private:
  std::string_view WithoutFlowBytes(std::string_view bytes);
  void Watch(std::string_view bytes);

  bool xonXoff_;
  bool paused_ = false;
  std::optional<TextWatch> expected_;
  bool expectedArrived_ = false;
  ByteTail beforeExpected_;
  std::vector<TextWatch> watches_;
  std::optional<TargetError> error_;
  ByteTail currentLine_;  // since the last line end: what an error is quoted with
  std::string kept_;      // the last bytes taken, without their flow bytes
};

}  // namespace tamso
