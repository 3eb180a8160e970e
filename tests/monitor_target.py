#!/usr/bin/env python3
"""A target's monitor, simulated on a pseudo-terminal pair, for tamso-send.

    monitor_target.py [--silent] [--xon-xoff] LINK LOG

Opens a pty pair, links LINK to its slave (the "serial port" to give
tamso-send) and serves until SIGTERM. SIGUSR1 hangs the line up (the master
is closed, as a pulled adapter). Everything that arrives is appended to LOG,
and the monitor's own words are logged between brackets, so the order of
both shows: "L\r[>]S0...\r\n...S7...\r\n[OK]".

The monitor echoes nothing but answers as a small loader does:
  "L" then CR      prompts ">" (not with --silent: the prompt never comes)
  S-records        after the S7/S8/S9 record: "OK\r\n" when every checksum
                   is right, else "ERROR <line>\r\n"
  "RUN" then CR    prints "HELLO\r\n" as the program would
  anything else    ends in "?\r\n"
With --xon-xoff it says XOFF and XON around its prompt, which tamso-send must
not show.
"""
import os
import select
import signal
import sys
import termios
import tty


def checksum_ok(record: str) -> bool:
    try:
        data = bytes.fromhex(record[2:])
    except ValueError:
        return False
    return len(data) >= 2 and data[0] == len(data) - 1 and sum(data) & 0xFF == 0xFF


def main() -> int:
    args = sys.argv[1:]
    silent = "--silent" in args
    xon_xoff = "--xon-xoff" in args
    link, log_path = [a for a in args if not a.startswith("--")]
    master, slave = os.openpty()
    tty.setraw(slave)
    # The slave stays open here too, so that the line is up between users.
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    log = open(log_path, "ab", buffering=0)
    state = {"hung_up": False, "stop": False}

    def say(text: bytes, note: bytes = None) -> None:
        log.write(b"[" + (note if note is not None else text.strip()) + b"]")
        os.write(master, text)

    def on_usr1(*_):
        state["hung_up"] = True

    def on_term(*_):
        state["stop"] = True

    signal.signal(signal.SIGUSR1, on_usr1)
    signal.signal(signal.SIGTERM, on_term)
    line = b""
    bad = None
    count = 0
    while not state["stop"]:
        if state["hung_up"]:
            os.close(master)
            os.close(slave)
            while not state["stop"]:
                signal.pause()
            break
        try:
            ready, _, _ = select.select([master], [], [], 0.1)
        except InterruptedError:
            continue
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        log.write(data)
        for byte in data:
            char = bytes([byte])
            if char not in (b"\r", b"\n"):
                line += char
                continue
            if not line:
                continue
            text = line.decode("latin-1")
            line = b""
            if text.upper().startswith("S") and len(text) > 1 and text[1].isdigit():
                count += 1
                if not checksum_ok(text) and bad is None:
                    bad = count
                if text[1] in "789":
                    say(b"OK\r\n" if bad is None else b"ERROR %d\r\n" % bad)
                    bad, count = None, 0
            elif text == "L":
                if not silent:
                    if xon_xoff:
                        os.write(master, b"\x13")
                        say(b">", b">")
                        os.write(master, b"\x11")
                    else:
                        say(b">")
            elif text.upper() == "RUN":
                say(b"HELLO\r\n")
            else:
                say(b"?\r\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
