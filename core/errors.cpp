#include "errors.h"

namespace tamso {
namespace {

std::string WithPath(std::string_view format, std::string_view path) {
  std::string message(format);
  message.replace(message.find("%s"), 2, path);
  return message;
}

}  // namespace

std::string CannotCreateMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s を作成できません", path);
}
std::string CannotWriteMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s に書き込めません", path);
}
std::string CannotOpenMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s は開けません", path);
}
std::string CannotReadMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s を読み込めません", path);
}
std::string OutputIsSourceMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s は変換元のファイルなので上書きできません", path);
}

std::string NotWrittenMessage(std::string_view path, std::size_t warnings) {
  return std::string(path) + " not written: " + std::to_string(warnings) +
         " warning(s) treated as errors";
}

}  // namespace tamso
