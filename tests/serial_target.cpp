/*
 * Sets up a pseudo-terminal pair whose slave stays open here, gives the slave unusual settings and
 * records them as `initial_` for later comparison. Receive polls the master and reads it, stamping
 * each byte with one time taken after the read. ReceiveAllWritten writes a one-byte mark into the
 * slave and keeps receiving until that mark comes back. HangUp closes both descriptors and sets
 * them to -1, after which Receive and ReceiveAllWritten return 0 at once. Failures throw
 * `std::runtime_error` with the `strerror` text of `errno` as it stands when Fail runs.
 */
#include "serial_target.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tamso::testing {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("simulated target: " + what + ": " + std::strerror(errno));
}

}  // namespace

SimulatedTarget::SimulatedTarget() {
  // O_CLOEXEC keeps these descriptors out of any program the test later execs, so only the
  // sender's own open of `device_` reaches the line.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) Fail("grantpt/unlockpt");
  const char* name = ::ptsname(master_);
  if (!name) Fail("ptsname");
  device_ = name;
  slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) Fail("open " + device_);
  termios settings{};
  if (::tcgetattr(slave_, &settings) != 0) Fail("tcgetattr");
  // CSIZE is cleared first so the old size bits are not ORed into CS7; PARENB without PARODD gives
  // even parity, and CSTOPB gives two stop bits.
  settings.c_cflag = (settings.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
  settings.c_lflag |= ECHO | ICANON;
  settings.c_iflag |= IXON;
  ::cfsetispeed(&settings, B1200);
  ::cfsetospeed(&settings, B1200);
  if (::tcsetattr(slave_, TCSANOW, &settings) != 0) Fail("tcsetattr");
  // Read back through the driver rather than copied from `settings`, so `initial_` holds what the
  // line actually kept, which is what SameSettings compares with later.
  initial_ = Settings();
}

SimulatedTarget::~SimulatedTarget() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

termios SimulatedTarget::Settings() const {
  termios settings{};
  // On the master, the terminal calls act on the slave's settings.
  if (::tcgetattr(master_ >= 0 ? master_ : slave_, &settings) != 0) Fail("tcgetattr");
  return settings;
}

bool SimulatedTarget::Exclusive() const {
  int exclusive = 0;
  if (::ioctl(slave_, TIOCGEXCL, &exclusive) != 0) Fail("TIOCGEXCL");
  return exclusive != 0;
}

bool SimulatedTarget::SetUpBySender() const {
  const termios now = Settings();
  // All three must hold; a sender that clears ICANON and ECHO but leaves IXON set still gives
  // false.
  return Exclusive() && !(now.c_lflag & (ICANON | ECHO)) && !(now.c_iflag & IXON);
}

void SimulatedTarget::Say(const std::string& bytes) {
  if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    Fail("write");
  }
}

void SimulatedTarget::HangUp() {
  ::close(std::exchange(slave_, -1));
  ::close(std::exchange(master_, -1));
}

std::size_t SimulatedTarget::Receive(std::chrono::milliseconds timeout) {
  if (master_ < 0) return 0;
  pollfd line{master_, POLLIN, 0};
  const int ready = ::poll(&line, 1, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) Fail("poll");
  // A timeout, an EINTR, or POLLHUP without POLLIN all count as nothing read.
  if (ready <= 0 || !(line.revents & POLLIN)) return 0;
  char block[65536];
  const ssize_t got = ::read(master_, block, sizeof block);
  // One timestamp for the whole read, so every byte of a 64 KiB block shares the same `at`.
  const auto at = Clock::now();
  if (got < 0) {
    if (errno == EIO || errno == EINTR) return 0;  // EIO: no sender holds the line now
    Fail("read");
  }
  for (ssize_t i = 0; i < got; ++i) arrivals_.push_back({block[i], at});
  return static_cast<std::size_t>(got);
}

std::size_t SimulatedTarget::ReceiveAllWritten(std::chrono::seconds guard) {
  if (master_ < 0) return 0;
  // No record holds a control character but CR and LF.
  constexpr char kMark = '\x01';
  // Output held by an XOFF the line's own flow control took stays held after
  // the sender: let it go, or the mark would wait behind it.
  ::tcflow(slave_, TCOON);
  // The mark goes out through the same slave output path as the sender's bytes, so it reaches the
  // master behind them.
  if (::write(slave_, &kMark, 1) != 1) Fail("write the mark");
  const std::size_t before = arrivals_.size();
  const auto giveUp = Clock::now() + guard;
  for (;;) {
    const std::size_t from = arrivals_.size();
    Receive(std::chrono::milliseconds(100));
    const auto mark = std::find_if(arrivals_.begin() + static_cast<std::ptrdiff_t>(from), arrivals_.end(),
                                   [](const Arrival& arrival) { return arrival.byte == kMark; });
    if (mark != arrivals_.end()) {
      if (mark + 1 != arrivals_.end()) Fail("bytes after the mark");
      // Erasing the mark leaves only the sender's bytes; for example, 5 bytes plus the mark grow
      // `arrivals_` by 6, and the call returns 5.
      arrivals_.erase(mark);
      return arrivals_.size() - before;
    }
    // The deadline is checked only after a pass without the mark, and each pass waits at most 100
    // ms, so a late mark is still found.
    if (Clock::now() > giveUp) throw std::runtime_error("simulated target: the mark never came back");
  }
}

std::string SimulatedTarget::Received() const {
  std::string bytes;
  bytes.reserve(arrivals_.size());
  for (const auto& arrival : arrivals_) bytes += arrival.byte;
  return bytes;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
         ::cfgetospeed(&a) == ::cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace tamso::testing
