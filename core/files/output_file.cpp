// What both platforms' output files share: which kind a path gets.
#include "files/output_file.h"

#include <memory>
#include <utility>

namespace tamso {

std::unique_ptr<OutputFile> OpenOutputFile(std::string path, std::optional<FileIdentity> source) {
  OutputTarget target = OutputTarget::Examine(std::move(path), source);
  if (target.replaceable()) return std::make_unique<AtomicOutputFile>(std::move(target));
  return std::make_unique<InPlaceOutputFile>(std::move(target));
}

}  // namespace tamso
