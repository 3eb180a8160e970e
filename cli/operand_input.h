// A SOURCE, FILE or IMAGE operand opened for reading.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "files/input_file.h"
#include "files/output_file.h"

namespace tamso::cli {

// The file an operand names, or standard input for "-". Throws
// ConversionError when the file cannot be opened.
class OperandInput {
 public:
  explicit OperandInput(const std::string& operand);

  int fd() const;
  // The size of a regular file; 0 where it is not known.
  std::size_t size() const { return file_ ? file_->size() : 0; }
  // Which file it is, when a regular file.
  std::optional<FileIdentity> identity() const { return IdentityOf(fd()); }
  // The operand as messages name it.
  const std::string& name() const { return name_; }

 private:
  std::optional<InputFile> file_;
  std::string name_;
};

}  // namespace tamso::cli
