// The serial port on POSIX: a terminal device, set up with termios, waited
// on with ppoll under the stop's signal mask.
#include "serial/serial_port_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "files/exit_signals.h"
#include "serial/uucp_lock.h"

namespace tamso {
namespace {

struct BaudRate {
  unsigned bitsPerSecond;
  speed_t constant;
};

constexpr std::array kBaudRates{
    BaudRate{50, B50},           BaudRate{75, B75},           BaudRate{110, B110},
    BaudRate{134, B134},         BaudRate{150, B150},         BaudRate{200, B200},
    BaudRate{300, B300},         BaudRate{600, B600},         BaudRate{1200, B1200},
    BaudRate{1800, B1800},       BaudRate{2400, B2400},       BaudRate{4800, B4800},
    BaudRate{9600, B9600},       BaudRate{19200, B19200},     BaudRate{38400, B38400},
    BaudRate{57600, B57600},     BaudRate{115200, B115200},   BaudRate{230400, B230400},
    BaudRate{460800, B460800},   BaudRate{500000, B500000},   BaudRate{576000, B576000},
    BaudRate{921600, B921600},   BaudRate{1000000, B1000000}, BaudRate{1152000, B1152000},
    BaudRate{1500000, B1500000}, BaudRate{2000000, B2000000}, BaudRate{2500000, B2500000},
    BaudRate{3000000, B3000000}, BaudRate{3500000, B3500000}, BaudRate{4000000, B4000000},
};

// The bits of the control flags this program sets and checks.
constexpr tcflag_t kLineBits = CSIZE | PARENB | CSTOPB | CRTSCTS;

std::string FlowName(FlowControl flow) {
  switch (flow) {
    case FlowControl::kXonXoff: return "XON/XOFF";
    case FlowControl::kRtsCts: return "RTS/CTS";
    case FlowControl::kNone: break;
  }
  return "no";
}

// Linux's pseudo-terminal slaves: the BSD-style ones and the Unix 98 ones.
constexpr unsigned kBsdPtySlaveMajor = 3;
constexpr unsigned kUnix98PtySlaveMajor = 136;
constexpr unsigned kUnix98PtySlaveMajors = 8;

timespec TimeLeft(SerialPort::Clock::time_point deadline) {
  const auto left = std::max(deadline - SerialPort::Clock::now(), SerialPort::Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return {static_cast<time_t>(seconds.count()),
          static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
}

bool IsPseudoTerminalSlave(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  const unsigned device = major(info.st_rdev);
  return device == kBsdPtySlaveMajor ||
         (device >= kUnix98PtySlaveMajor && device < kUnix98PtySlaveMajor + kUnix98PtySlaveMajors);
}

}  // namespace

static std::optional<speed_t> BaudRateConstant(unsigned baud) {
  for (const auto& rate : kBaudRates) {
    if (rate.bitsPerSecond == baud) return rate.constant;
  }
  return std::nullopt;
}

std::string SupportedBaudRates() {
  std::string list;
  for (const auto& rate : kBaudRates) {
    if (!list.empty()) list += ", ";
    list += std::to_string(rate.bitsPerSecond);
  }
  return list;
}

PosixSerialPort::PosixSerialPort(std::string path, const SerialSettings& settings)
    : SerialPort(std::move(path), settings) {
  lock_ = std::make_unique<UucpLock>(path_);
  // Non-blocking: the open does not wait for carrier, and the sender waits
  // in poll, where a signal can wake it.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == EBUSY) throw SerialError(path_, "in use by another program", errno);
    throw SerialError(path_, "cannot open", errno);
  }
  try {
    termios found{};
    const bool terminal = ::tcgetattr(fd_, &found) == 0;
    const int reason = errno;
    RefusePseudoTerminalMaster();
    if (!terminal) throw SerialError(path_, "not a terminal", reason);
    int lines = 0;
    modemLines_ = ::ioctl(fd_, TIOCMGET, &lines) == 0;
    pseudoTerminal_ = IsPseudoTerminalSlave(fd_);
    {
      // From exclusive mode on, a signal that ends the process puts the
      // port back as the close would.
      const ExitSignalsHeld held;
      TakeExclusively();
      original_ = found;
      termios restored = found;
      ChooseHangUp(restored);
      cleanupSlot_ = RegisterTerminal(fd_, restored, exclusive_);
    }
    Configure();
    SetModemLines();
  } catch (...) {
    RestoreAndClose();
    throw;
  }
}

PosixSerialPort::PosixSerialPort(int fd, std::string name, const SerialSettings& settings)
    : SerialPort(std::move(name), settings), fd_(fd), borrowed_(true) {
  termios found{};
  if (::tcgetattr(fd_, &found) != 0) throw SerialError(path_, "not a terminal", errno);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
    throw SerialError(path_, "not open for reading and writing");
  }
  // The rate the terminal program set, for the sender's waits.
  settings_.baud = 0;
  for (const auto& rate : kBaudRates) {
    if (rate.constant == ::cfgetospeed(&found)) settings_.baud = rate.bitsPerSecond;
  }
  if (settings_.baud == 0) settings_.baud = 9600;
  pseudoTerminal_ = IsPseudoTerminalSlave(fd_);
  // Non-blocking, so that every wait is a poll a signal can end; the flags
  // are shared with the terminal program and put back at the end.
  if (::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) throw SerialError(path_, "cannot set up", errno);
  borrowedFlags_ = flags;
}

PosixSerialPort::~PosixSerialPort() { RestoreAndClose(); }

void PosixSerialPort::RefusePseudoTerminalMaster() const {
  // /dev/ptmx hands out a new pseudo-terminal on each open: what is written
  // to it reaches no one.
  unsigned number = 0;
  if (::ioctl(fd_, TIOCGPTN, &number) == 0) {
    throw SerialError(path_, "a pseudo-terminal master, not a serial port");
  }
}

void PosixSerialPort::TakeExclusively() {
  // Exclusive mode keeps others from opening the port, but not root; a
  // program that set it first, or holds a lock, is using the port.
  int alreadyExclusive = 0;
  if (::ioctl(fd_, TIOCGEXCL, &alreadyExclusive) == 0 && alreadyExclusive) {
    throw SerialError(path_, "in use by another program (opened exclusively)");
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw SerialError(path_, "in use by another program (locked)");
    throw SerialError(path_, "cannot lock", errno);
  }
  if (::ioctl(fd_, TIOCEXCL) != 0) throw SerialError(path_, "cannot open exclusively", errno);
  exclusive_ = true;
}

void PosixSerialPort::Configure() {
  const auto speed = BaudRateConstant(settings_.baud);
  const std::string rateText = "cannot be set to " + std::to_string(settings_.baud) + " baud";
  if (!speed) throw SerialError(path_, rateText + " (the rates are " + SupportedBaudRates() + ")");

  termios wanted = *original_;
  ::cfmakeraw(&wanted);  // 8 data bits, no parity, no translation, no echo
  wanted.c_cflag &= ~(CSTOPB | CRTSCTS);
  wanted.c_cflag |= CREAD | CLOCAL;
  if (settings_.flow == FlowControl::kRtsCts) wanted.c_cflag |= CRTSCTS;
  // XON and XOFF are read by the sender itself, so that it stops between
  // two bytes of its own and knows where it stopped.
  wanted.c_iflag &= ~(IXON | IXOFF | IXANY);
  ChooseHangUp(wanted);
  wanted.c_cc[VMIN] = 1;
  wanted.c_cc[VTIME] = 0;
  if (::cfsetospeed(&wanted, *speed) != 0 || ::cfsetispeed(&wanted, *speed) != 0) {
    throw SerialError(path_, rateText, errno);
  }
  if (::tcsetattr(fd_, TCSANOW, &wanted) != 0) throw SerialError(path_, "cannot set up", errno);

  // tcsetattr succeeds when any part of the change was made: read back what holds.
  termios got{};
  if (::tcgetattr(fd_, &got) != 0) throw SerialError(path_, "cannot set up", errno);
  if (::cfgetospeed(&got) != *speed || ::cfgetispeed(&got) != *speed) throw SerialError(path_, rateText);
  if ((got.c_cflag & kLineBits) != (wanted.c_cflag & kLineBits)) {
    throw SerialError(path_, "cannot be set to 8 data bits, no parity, 1 stop bit, " +
                                 FlowName(settings_.flow) + " flow control");
  }
}

void PosixSerialPort::ChooseHangUp(termios& settings) const {
  // With HUPCL the last close drops DTR, even the one after a crash. A
  // port without modem lines keeps its flag as it is.
  if (!modemLines_) return;
  if (settings_.hangup) {
    settings.c_cflag |= HUPCL;
  } else {
    settings.c_cflag &= ~HUPCL;
  }
}

void PosixSerialPort::SetModemLines() {
  if (settings_.dtr) SetModemLine(TIOCM_DTR, *settings_.dtr, "DTR");
  if (settings_.rts) SetModemLine(TIOCM_RTS, *settings_.rts, "RTS");
}

void PosixSerialPort::SetModemLine(int line, bool raised, const char* name) {
  if (::ioctl(fd_, raised ? TIOCMBIS : TIOCMBIC, &line) != 0) {
    throw SerialError(path_, std::string("cannot ") + (raised ? "raise " : "lower ") + name, errno);
  }
}

std::optional<std::size_t> PosixSerialPort::QueuedBytes() const {
  int queued = 0;
  if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

void PosixSerialPort::DiscardQueued() noexcept { ::tcflush(fd_, TCOFLUSH); }

void PosixSerialPort::SendBreak() {
  if (::tcsendbreak(fd_, 0) != 0) throw SerialError(path_, "cannot send a BREAK", errno);
}

void PosixSerialPort::RestoreAndClose() noexcept {
  if (fd_ < 0) return;
  if (borrowed_) {
    if (borrowedFlags_) ::fcntl(fd_, F_SETFL, *borrowedFlags_);
    fd_ = -1;
    return;
  }
  // A port whose device is gone refuses these; there is nothing left to restore then.
  if (original_) {
    // All as found but HUPCL: it decides whether this close drops DTR.
    termios found = *original_;
    ChooseHangUp(found);
    ::tcsetattr(fd_, TCSANOW, &found);
  }
  if (settings_.hangup && modemLines_) {
    int dtr = TIOCM_DTR;  // also where another program keeps the port open
    ::ioctl(fd_, TIOCMBIC, &dtr);
  }
  if (exclusive_) ::ioctl(fd_, TIOCNXCL);
  const ExitSignalsHeld held;
  DropRegistration(cleanupSlot_);  // before the number can be another file's
  ::close(std::exchange(fd_, -1));  // releases the lock
}

std::size_t PosixSerialPort::WriteSome(std::string_view bytes) {
  for (;;) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written > 0) return static_cast<std::size_t>(written);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) return 0;
    Fail("cannot write", written < 0 ? errno : EIO);
  }
}

std::size_t PosixSerialPort::ReadSome(char* block, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, block, size);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return 0;
    // A terminal reads no end of file but after a hangup.
    Fail("cannot read", got == 0 ? 0 : errno);
  }
}

SerialPort::Ready PosixSerialPort::Wait(Clock::time_point deadline, bool forWriting, int keys,
                                        const DeferredExitSignals& stop) {
  Ready ready;
  if (stop.Received() != 0) return ready;
  pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (forWriting ? POLLOUT : 0)), 0}, {keys, POLLIN, 0}};
  const nfds_t count = keys >= 0 ? 2 : 1;
  const timespec limit = TimeLeft(deadline);
  const bool forever = deadline == Clock::time_point::max();
  const int got = ::ppoll(fds, count, forever ? nullptr : &limit, &WaitMask(stop));
  if (got < 0 && errno != EINTR) Fail("cannot wait", errno);
  if (got <= 0) return ready;
  ready.input = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready.writable = (fds[0].revents & POLLOUT) != 0;
  ready.keys = count == 2 && fds[1].revents != 0;
  return ready;
}

bool PosixSerialPort::Drain(const DeferredExitSignals& stop) {
  // tcdrain waits for the last bits in the hardware, which with an empty
  // queue the driver bounds by its own FIFO's time; a stop still ends it.
  sigset_t blocked;
  ::pthread_sigmask(SIG_SETMASK, &WaitMask(stop), &blocked);
  int reason = EINTR;
  while (reason == EINTR && stop.Received() == 0) reason = ::tcdrain(fd_) == 0 ? 0 : errno;
  ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  if (reason != 0 && reason != EINTR) Fail("cannot drain", reason);
  return reason == 0 && stop.Received() == 0;
}

void PosixSerialPort::Fail(const char* step, int reason) const {
  // A pulled adapter or a closed pseudo-terminal master shows as a hangup
  // or as these errors.
  if (reason == 0 || reason == EIO || reason == ENXIO || reason == ENODEV) {
    std::string cause = step;
    cause += reason == 0 ? std::string(": hung up") : std::string(": ") + std::strerror(reason);
    throw SerialError(path_, "the device is gone (" + cause + ")");
  }
  throw SerialError(path_, step, reason);
}

std::optional<std::string> PortUnreachable(const std::string& path) {
  if (::access(path.c_str(), R_OK | W_OK) == 0) return std::nullopt;
  return std::strerror(errno);
}

std::unique_ptr<SerialPort> OpenSerialPort(std::string path, const SerialSettings& settings) {
  return std::make_unique<PosixSerialPort>(std::move(path), settings);
}

std::unique_ptr<SerialPort> AdoptSerialPort(int fd, std::string name, const SerialSettings& settings) {
  return std::make_unique<PosixSerialPort>(fd, std::move(name), settings);
}

}  // namespace tamso
