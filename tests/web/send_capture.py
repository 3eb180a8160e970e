#!/usr/bin/env python3
"""What tamso-send writes to a line, for the page's tests to compare with.

    send_capture.py TAMSO_SEND [OPTION]... FILE

Runs tamso-send with --port on the slave of a new pseudo-terminal pair and
the options given, reads everything it writes from the master and prints it
raw on standard output; exits with tamso-send's status. Once it has ended,
a mark written to the slave arrives behind its bytes (the line keeps their
order): what came before the mark is all it wrote.
"""
import os
import pty
import select
import subprocess
import sys

MARK = b"\x00end of the sending\x00"


def main() -> int:
    send, *args = sys.argv[1:]
    master, slave = pty.openpty()
    child = subprocess.Popen([send, "--port", os.ttyname(slave), *args])
    received = bytearray()
    while child.poll() is None:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            received += os.read(master, 65536)
    os.write(slave, MARK)
    while not received.endswith(MARK):
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            sys.exit("send_capture.py: the mark never came back")
        received += os.read(master, 65536)
    sys.stdout.buffer.write(received[: -len(MARK)])
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())
