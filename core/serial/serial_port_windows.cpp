// The serial port on Windows: a COM device opened for this program alone
// (no sharing), overlapped so that every wait includes the stop event, set
// up through its DCB and put back as found at the close. XON and XOFF are
// read by the sender itself, as on POSIX, so the driver's own XON/XOFF
// stays off.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "files/exit_stop_windows.h"
#include "files/win32_text.h"
#include "serial/serial_port.h"

namespace tamso {
namespace {

// At most this much is handed to the driver in one write: it waits in the
// driver's queue, which QueuedBytes() counts.
constexpr std::size_t kWriteBlock = 4096;

// "COM5" as Windows opens it: ports above COM9 need the device namespace.
std::wstring DevicePath(const std::string& path) {
  if (path.rfind("\\\\", 0) == 0) return Widen(path);
  return L"\\\\.\\" + Widen(path);
}

DWORD MillisecondsLeft(SerialPort::Clock::time_point deadline) {
  if (deadline == SerialPort::Clock::time_point::max()) return INFINITE;
  const auto left = deadline - SerialPort::Clock::now();
  if (left <= SerialPort::Clock::duration::zero()) return 0;
  // Rounded up: a wait ends at the deadline or after it, never before.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// Whether typed keys (a console), a pipe or a file on descriptor `fd` have
// input: at once, or through the handle to wait for (a console's).
struct KeysState {
  bool ready = false;
  HANDLE waitFor = nullptr;
  bool poll = false;  // a pipe: no handle tells of its input, so look again soon
};

// How often a pipe of keys is looked at while the port is quiet.
constexpr DWORD kPipeLookEvery = 20;

bool ConsoleHasKey(HANDLE console) {
  // A console signals on every input event (a key's release, the mouse, a
  // change of focus); only a key pressed with a character is input, and
  // the rest is taken out so that the next wait does not end on it.
  for (;;) {
    INPUT_RECORD record{};
    DWORD count = 0;
    if (!::PeekConsoleInputW(console, &record, 1, &count) || count == 0) return false;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown && record.Event.KeyEvent.uChar.UnicodeChar != 0) {
      return true;
    }
    ::ReadConsoleInputW(console, &record, 1, &count);
  }
}

KeysState LookAtKeys(int fd) {
  KeysState state;
  if (fd < 0) return state;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  switch (::GetFileType(handle)) {
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      if (!::GetConsoleMode(handle, &mode)) {
        state.ready = true;  // NUL and other devices read at once
      } else if (ConsoleHasKey(handle)) {
        state.ready = true;
      } else {
        state.waitFor = handle;
      }
      break;
    }
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      // A pipe whose writer has gone reads its end at once.
      if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
        state.ready = true;
      } else {
        state.poll = true;
      }
      break;
    }
    default:
      state.ready = true;
  }
  return state;
}

class Event {
 public:
  Event() : handle_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_) ::CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class WindowsSerialPort final : public SerialPort {
 public:
  WindowsSerialPort(std::string path, const SerialSettings& settings) : SerialPort(std::move(path), settings) {
    handle_ = ::CreateFileW(DevicePath(path_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        throw SerialError(path_, "in use by another program (" + SystemReason(error) + ")");
      }
      throw SerialError(path_, "cannot open: " + SystemReason(error));
    }
    try {
      found_.DCBlength = sizeof found_;
      if (!::GetCommState(handle_, &found_)) Fail("not a serial port");
      foundKept_ = true;
      ::GetCommTimeouts(handle_, &foundTimeouts_);
      Configure();
      SetModemLines();
    } catch (...) {
      RestoreAndClose();
      throw;
    }
  }

  ~WindowsSerialPort() override { RestoreAndClose(); }

  std::size_t WriteSome(std::string_view bytes) override {
    if (writing_ && !FinishWrite(false)) return 0;
    const std::size_t size = std::min(bytes.size(), kWriteBlock);
    writeBuffer_.assign(bytes.data(), size);
    ::ResetEvent(writeDone_.get());
    write_ = {};
    write_.hEvent = writeDone_.get();
    DWORD written = 0;
    if (::WriteFile(handle_, writeBuffer_.data(), static_cast<DWORD>(size), &written, &write_)) return written;
    if (::GetLastError() != ERROR_IO_PENDING) Fail("cannot write");
    // In the driver's hands: counted as written, and queued until it is sent.
    writing_ = true;
    return size;
  }

  std::size_t ReadSome(char* block, std::size_t size) override {
    const DWORD queued = InputQueued();
    if (queued == 0) return 0;
    OVERLAPPED read{};
    Event done;
    read.hEvent = done.get();
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, queued));
    DWORD got = 0;
    // The timeouts make a read return at once with what has come.
    if (!::ReadFile(handle_, block, wanted, &got, &read)) {
      if (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(handle_, &read, &got, TRUE)) {
        Fail("cannot read");
      }
    }
    return got;
  }

  Ready Wait(Clock::time_point deadline, bool forWriting, int keys, const DeferredExitSignals& stop) override {
    Ready ready;
    if (stop.Received() != 0) return ready;
    // Watched first, then asked: a byte that came before the watch began
    // is in the queue, one that comes after sets the event.
    WatchForInput();
    const KeysState keysState = LookAtKeys(keys);
    ready.input = InputQueued() > 0;
    ready.writable = forWriting && !writing_;
    ready.keys = keysState.ready;
    if (ready.input || ready.writable || ready.keys) return ready;

    HANDLE events[4] = {static_cast<HANDLE>(StopEvent()), arrival_.get()};
    DWORD count = 2;
    const DWORD writeIndex = forWriting ? count++ : MAXDWORD;
    if (forWriting) events[writeIndex] = writeDone_.get();
    const DWORD keysIndex = keysState.waitFor ? count++ : MAXDWORD;
    if (keysState.waitFor) events[keysIndex] = keysState.waitFor;
    DWORD timeout = MillisecondsLeft(deadline);
    if (keysState.poll) timeout = std::min(timeout, kPipeLookEvery);
    const DWORD got = ::WaitForMultipleObjects(count, events, FALSE, timeout);
    if (got == WAIT_FAILED) Fail("cannot wait");
    if (got == WAIT_OBJECT_0 + 1) {
      watching_ = false;
      ready.input = true;
    } else if (got == WAIT_OBJECT_0 + writeIndex) {
      ready.writable = FinishWrite(false);
    } else if (got == WAIT_OBJECT_0 + keysIndex) {
      ready.keys = ConsoleHasKey(keysState.waitFor);
    }
    return ready;
  }

  std::optional<std::size_t> QueuedBytes() const override {
    const auto status = Status();
    if (!status) return std::nullopt;
    return static_cast<std::size_t>(status->cbOutQue);
  }

  bool CountsQueue() const override { return true; }

  void DiscardQueued() noexcept override {
    ::PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
    if (writing_) {
      DWORD written = 0;
      ::GetOverlappedResult(handle_, &write_, &written, TRUE);  // aborted by the purge
      writing_ = false;
    }
  }

  bool Drain(const DeferredExitSignals& stop) override {
    if (writing_) {
      HANDLE events[2] = {static_cast<HANDLE>(StopEvent()), writeDone_.get()};
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
      FinishWrite(true);
    }
    if (stop.Received() != 0) return false;
    if (!::FlushFileBuffers(handle_)) Fail("cannot drain");
    return stop.Received() == 0;
  }

  void SendBreak() override {
    if (!::SetCommBreak(handle_)) Fail("cannot send a BREAK");
    ::Sleep(250);
    ::ClearCommBreak(handle_);
  }

  void SetDtr(bool raised) override { SetModemLine(raised ? SETDTR : CLRDTR, raised, "DTR"); }

 private:
  void Configure() {
    DCB wanted = found_;
    wanted.BaudRate = settings_.baud;
    wanted.ByteSize = 8;
    wanted.Parity = NOPARITY;
    wanted.StopBits = ONESTOPBIT;
    wanted.fBinary = TRUE;
    wanted.fParity = FALSE;
    wanted.fOutX = FALSE;
    wanted.fInX = FALSE;
    wanted.fErrorChar = FALSE;
    wanted.fNull = FALSE;
    wanted.fAbortOnError = FALSE;
    wanted.fOutxDsrFlow = FALSE;
    wanted.fDsrSensitivity = FALSE;
    const bool rtsCts = settings_.flow == FlowControl::kRtsCts;
    wanted.fOutxCtsFlow = rtsCts ? TRUE : FALSE;
    if (rtsCts) {
      wanted.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (wanted.fRtsControl == RTS_CONTROL_HANDSHAKE || wanted.fRtsControl == RTS_CONTROL_TOGGLE) {
      wanted.fRtsControl = RTS_CONTROL_ENABLE;
    }
    if (wanted.fDtrControl == DTR_CONTROL_HANDSHAKE) wanted.fDtrControl = DTR_CONTROL_ENABLE;
    if (!::SetCommState(handle_, &wanted)) {
      Fail(("cannot be set to " + std::to_string(settings_.baud) + " baud, 8 data bits, no parity, 1 stop bit")
               .c_str());
    }
    DCB got{};
    got.DCBlength = sizeof got;
    if (!::GetCommState(handle_, &got)) Fail("cannot set up");
    if (got.BaudRate != settings_.baud) {
      throw SerialError(path_, "cannot be set to " + std::to_string(settings_.baud) + " baud");
    }
    // Reads return at once with what has come; writes never time out.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!::SetCommTimeouts(handle_, &timeouts)) Fail("cannot set up");
    if (!::SetCommMask(handle_, EV_RXCHAR)) Fail("cannot set up");
  }

  void SetModemLines() {
    if (settings_.dtr) SetDtr(*settings_.dtr);
    if (settings_.rts) SetModemLine(*settings_.rts ? SETRTS : CLRRTS, *settings_.rts, "RTS");
  }

  void SetModemLine(DWORD function, bool raised, const char* name) {
    if (!::EscapeCommFunction(handle_, function)) {
      Fail((std::string("cannot ") + (raised ? "raise " : "lower ") + name).c_str());
    }
  }

  void WatchForInput() {
    if (watching_) return;
    ::ResetEvent(arrival_.get());
    watch_ = {};
    watch_.hEvent = arrival_.get();
    if (::WaitCommEvent(handle_, &mask_, &watch_)) {
      ::SetEvent(arrival_.get());  // came already
    } else if (::GetLastError() != ERROR_IO_PENDING) {
      Fail("cannot wait");
    }
    watching_ = true;
  }

  // The driver's queues (and its error flags, cleared); nothing when the
  // device has gone.
  std::optional<COMSTAT> Status() const {
    COMSTAT status{};
    DWORD errors = 0;
    if (!::ClearCommError(handle_, &errors, &status)) return std::nullopt;
    return status;
  }

  // The bytes that have come and wait to be read.
  DWORD InputQueued() const {
    const auto status = Status();
    if (!status) Fail("cannot read");
    return status->cbInQue;
  }

  // True once the write in the driver's hands is done (waiting for it when
  // `wait`); throws when it failed.
  bool FinishWrite(bool wait) {
    DWORD written = 0;
    if (!::GetOverlappedResult(handle_, &write_, &written, wait ? TRUE : FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return false;
      writing_ = false;
      Fail("cannot write");
    }
    writing_ = false;
    return true;
  }

  void RestoreAndClose() noexcept {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    ::CancelIo(handle_);
    if (foundKept_) {
      ::SetCommState(handle_, &found_);
      ::SetCommTimeouts(handle_, &foundTimeouts_);
    }
    // Whether DTR stays up after the close is the driver's choice (most
    // drop it); asked to, it goes down here whatever the driver does.
    if (settings_.hangup) ::EscapeCommFunction(handle_, CLRDTR);
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  [[noreturn]] void Fail(const char* step) const {
    const DWORD error = ::GetLastError();
    // A pulled USB adapter's handle fails with these.
    if (error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_GEN_FAILURE ||
        error == ERROR_OPERATION_ABORTED || error == ERROR_FILE_NOT_FOUND) {
      throw SerialError(path_, "the device is gone (" + std::string(step) + ": " + SystemReason(error) + ")");
    }
    throw SerialError(path_, std::string(step) + ": " + SystemReason(error));
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DCB found_{};
  bool foundKept_ = false;
  COMMTIMEOUTS foundTimeouts_{};
  Event arrival_;
  OVERLAPPED watch_{};
  DWORD mask_ = 0;
  bool watching_ = false;
  Event writeDone_;
  OVERLAPPED write_{};
  std::string writeBuffer_;
  bool writing_ = false;
};

}  // namespace

std::optional<std::string> PortUnreachable(const std::string& path) {
  // A name in the device namespace is for the open to judge.
  if (path.rfind("\\\\", 0) == 0) return std::nullopt;
  wchar_t target[1024];
  if (::QueryDosDeviceW(Widen(path).c_str(), target, static_cast<DWORD>(std::size(target))) != 0) {
    return std::nullopt;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_INSUFFICIENT_BUFFER) return std::nullopt;  // a long target, but there
  return SystemReason(error);
}

std::unique_ptr<SerialPort> OpenSerialPort(std::string path, const SerialSettings& settings) {
  return std::make_unique<WindowsSerialPort>(std::move(path), settings);
}

std::unique_ptr<SerialPort> AdoptSerialPort(int, std::string name, const SerialSettings&) {
  // A handle another program opened is not overlapped, and every wait here is.
  throw SerialError(std::move(name), "a port on standard input is not supported on Windows; name it with --port");
}

}  // namespace tamso
