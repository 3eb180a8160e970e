// The names the window takes from the system and hands to the core, as each
// platform spells them: platform_names_posix.cpp and
// platform_names_windows.cpp, picked by TAMSO_PLATFORM as the core's are.
#pragma once

#include <QString>
#include <optional>
#include <string>

// A path as the core's files take it: on POSIX the bytes of the name, in
// the encoding the locale gives file names; on Windows UTF-8, which the
// core opens as a wide name.
std::string CorePath(const QString& path);

// Argument `index` of the command line (0 < index < argc) as a file name.
QString FileArgument(int argc, char** argv, int index);

// The display the window system was told to use, for the message when none
// can be reached: the variables of X11 and Wayland that are set, "" when
// none is. None on Windows, where the window goes on the session's own
// desktop and no variable names it.
std::optional<std::string> DisplaysNamed();
