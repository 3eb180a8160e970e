/*
 * Opens the file an operand names, or leaves reads on standard input when the operand is the
 * standard-stream marker.
 */
#include "operand_input.h"

#include <unistd.h>

#include "command_line.h"

namespace tamso::cli {

OperandInput::OperandInput(const std::string& operand) : name_(DisplayName(operand)) {
  if (operand != kStandardStream) file_.emplace(operand);
}

int OperandInput::fd() const { return file_ ? file_->fd() : STDIN_FILENO; }

}  // namespace tamso::cli
