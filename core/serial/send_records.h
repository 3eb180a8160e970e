// What a sending puts on the line and how it is paced and counted: the
// terms tamso-send and the page share. Plain C++, no port.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "convert/source.h"
#include "files/output_sink.h"

namespace tamso {

struct Pacing {
  std::chrono::milliseconds charDelay{0};  // after every byte
  std::chrono::milliseconds lineDelay{0};  // after every LF, besides the byte's own delay
};

struct SendProgress {
  std::size_t bytesSent = 0;
  std::size_t bytesTotal = 0;
  // Bytes written past bytesSent whose fate is not known: the device
  // vanished before it could say whether they had left.
  std::size_t bytesUnknown = 0;
  std::size_t linesSent = 0;
  std::size_t linesTotal = 0;
  bool paused = false;  // the receiver said XOFF
};

// What is to be sent, counted beforehand.
struct SendTotals {
  std::size_t bytes = 0;
  std::size_t lines = 0;  // line ends (LF)
};

// The next write of a paced text (`rest`, not empty) and the wait after it:
// a byte at a time where every byte has its delay or where XON/XOFF may
// pause between any two, else up to the end of the line; after an LF its
// line delay as well.
struct PacedWrite {
  std::string_view bytes;
  std::chrono::milliseconds delayAfter{0};
};
PacedWrite NextPacedWrite(std::string_view rest, const Pacing& pacing, bool xonXoff);

// The bytes and line ends (LF) of `text`.
SendTotals CountForSending(std::string_view text);

// A text is an S-record image when its first line that is not blank has
// the form of a record; a program line starts with its number, never so.
bool IsRecordImage(std::string_view text);

// The lines of an image as they go out: each record without the blanks
// around it and with CR LF, blank lines left out.
std::string RecordsForSending(std::string_view image);
// The same from a stream, into `out` (flushed at the end).
void WriteRecordsForSending(ByteSource& image, OutputSink& out);

}  // namespace tamso
