// What goes over the line: the records of an image, told apart from a
// program text that is to be converted first.
#pragma once

#include <string>
#include <string_view>

namespace tamso {

// True when `line` (without the blanks around it) has the form of a
// Motorola S-record: "S" in either case, a type digit, then nothing but
// hexadecimal digits, two at least. Whether it is a sound one is for the
// image check to say.
bool HasRecordForm(std::string_view line);

// A text is an S-record image when its first line that is not blank has
// the form of a record; a program line starts with its number, never so.
bool IsRecordImage(std::string_view text);

// The lines of an image as they go out: each record without the blanks
// around it and with CR LF, blank lines left out.
std::string RecordsForSending(std::string_view image);

}  // namespace tamso
