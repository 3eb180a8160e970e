#!/usr/bin/env python3
"""Makes the Windows release zip: the same bytes from every build of one commit.

Usage: windows_zip.py ZIP FOLDER SOURCE_DIR TEXT=NAME... PROGRAM...

Every entry lies in FOLDER/. A TEXT=NAME argument puts the text file TEXT in
as NAME with CR LF line ends (what Notepad and every Windows editor expect);
any other argument is a program, put in under its own name.

What would differ between builds is fixed: every entry carries one time
(SOURCE_DATE_EPOCH when set, else the last commit's date in SOURCE_DIR,
else 1980-01-01, the earliest a zip can hold), one mode (rw-r--r--, or
rwxr-xr-x for a program), no extra field, and the entries are sorted by name.
"""

import os
import subprocess
import sys
import time
import zipfile

EARLIEST_ZIP_TIME = (1980, 1, 1, 0, 0, 0)
TEXT_MODE = 0o100644
PROGRAM_MODE = 0o100755
UNIX = 3  # the zip's "made by" system: its mode bits are then read as Unix's


def source_date(source_dir):
    """The time every entry carries, as the zip's fields hold it (UTC)."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        done = subprocess.run(["git", "-c", f"safe.directory={source_dir}", "-C", source_dir,
                               "log", "-1", "--format=%ct"], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout.strip().isdigit():
            epoch = done.stdout.strip()
    if epoch is None:
        return EARLIEST_ZIP_TIME
    return max(EARLIEST_ZIP_TIME, time.gmtime(int(epoch))[:6])


def with_crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def entries(arguments):
    """(name in the zip, bytes, mode) of each argument."""
    for argument in arguments:
        if "=" in argument:
            path, name = argument.split("=", 1)
            with open(path, "rb") as file:
                yield name, with_crlf(file.read()), TEXT_MODE
        else:
            with open(argument, "rb") as file:
                yield os.path.basename(argument), file.read(), PROGRAM_MODE


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    output, folder, source_dir = sys.argv[1:4]
    date = source_date(source_dir)
    made = sorted(entries(sys.argv[4:]))
    names = [name for name, _, _ in made]
    if len(set(names)) != len(names):
        print(f"{output}: error: two entries of one name: {names}", file=sys.stderr)
        return 1
    # Written beside the zip and moved over it: an interrupted build leaves
    # no half-written zip under the zip's name.
    partial = output + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data, mode in made:
            info = zipfile.ZipInfo(f"{folder}/{name}", date_time=date)
            info.create_system = UNIX
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
