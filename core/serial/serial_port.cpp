/*
 * Builds SerialError texts with the system's reason and parses the words for flow control and line
 * states. Any other word, a change of case included, gives nothing.
 */
#include "serial/serial_port.h"

#include <cstring>

namespace tamso {

SerialError::SerialError(std::string file, const std::string& text, int reason)
    : SerialError(std::move(file), text + ": " + std::strerror(reason)) {}

std::optional<FlowControl> ParseFlowControl(std::string_view text) {
  if (text == "none") return FlowControl::kNone;
  if (text == "xonxoff") return FlowControl::kXonXoff;
  if (text == "rtscts") return FlowControl::kRtsCts;
  return std::nullopt;
}

std::optional<bool> ParseLineState(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

}  // namespace tamso
