#!/usr/bin/env python3
"""tamso-send.exe under wine against a simulated board on a pseudo-terminal.

Usage: send_wine_test.py NATIVE_CONVERT WINDOWS_SEND_EXE LINE_SHIM EXAMPLES_DIR

The pty's slave is COM5 in a wine prefix of the test's own
(HKLM\\Software\\Wine\\Ports), so tamso-send.exe opens it as Windows opens a
port: CreateFile, its DCB, overlapped reads and writes. What the board gets
must be the native tamso-convert's records byte for byte, under each flow
and rate; with the line shim preloaded into wine's process, every write to
the pty is logged with its time, so the pacing is checked where it is made,
and a pause asked by XOFF shows as no write between the XOFF read and the
XON read. Then the monitor's prompt (--before, --expect), no prompt, and a
Ctrl-C in the middle of a sending.

Exits 77 (skipped) when the .exe or wine is missing.
"""

import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

from wine_prefix import (DEADLINE, SKIPPED, STATUS_CONTROL_C_EXIT, Failures, repeat_while_wine_fails, skip_reason,
                         start_wine, stop_wine)

XON, XOFF = 0x11, 0x13


class Board:
    """The far end of COM5: keeps all that arrives, says what it is told to,
    and gives each of its `answers` when what came ends in the question."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)
        self.lock = threading.Condition()
        self.received = bytearray()
        self.answers = {}
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            with self.lock:
                self.received += data
                for question, answer in self.answers.items():
                    if self.received.endswith(question):
                        os.write(self.master, answer)
                self.lock.notify_all()

    def reset(self, answers=None):
        with self.lock:
            self.received = bytearray()
            self.answers = answers or {}

    def say(self, data):
        os.write(self.master, data)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + DEADLINE
        with self.lock:
            while not condition(bytes(self.received)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the board never saw {what}; it has {len(self.received)} bytes")
                self.lock.wait(left)

    def got(self):
        with self.lock:
            return bytes(self.received)


def write_log(path):
    """The shim's log of writes to a terminal: (time in ns, bytes) and reads."""
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path) as log:
        for line in log:
            kind, at, data = line.split()
            entries.append((kind, int(at), bytes.fromhex(data)))
    return entries


def random_program(rng, lines):
    words = ["PRINT", "GOTO", "IF", "THEN", "A", "B$", "=", "+", "\"HI\"", ":", "FOR", "NEXT", "REM"]
    return "".join(f"{10 * (n + 1)} " + " ".join(rng.choice(words) for _ in range(rng.randint(1, 12))) + "\r\n"
                   for n in range(lines)).encode()


class Sender:
    """tamso-send.exe under wine on COM5, with the board made fresh for each
    run, and each run repeated while wine fails at exit."""

    def __init__(self, exe, environment, shim, work, board):
        self.command = ["wine", exe, "-q"]
        self.environment = environment
        self.shim = shim
        self.work = work
        self.board = board

    def environment_with_log(self, log):
        if not log:
            return self.environment
        return dict(self.environment, LD_PRELOAD=self.shim, TAMSO_LINE_SHIM_TRAFFIC=log)

    def run(self, arguments, log=None, answers=None, talk=None, keys=False):
        """Runs to its end, on COM5 unless `arguments` name a port; `talk`
        drives the running process (the board, signals, its keys when `keys`)
        and returns its standard output and error. Returns the completed run."""
        if "--port" not in arguments:
            arguments = ["--port", "COM5"] + arguments
        talk = talk or (lambda process: process.communicate(timeout=DEADLINE))

        def attempt():
            self.board.reset(answers)
            if log and os.path.exists(log):
                os.unlink(log)
            process = subprocess.Popen(self.command + arguments, cwd=self.work, env=self.environment_with_log(log),
                                       stdin=subprocess.PIPE if keys else subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = talk(process)
            except BaseException:
                process.kill()
                process.communicate()
                raise
            return subprocess.CompletedProcess(process.args, process.returncode, out, err)

        return repeat_while_wine_fails(attempt)


def converted(native, path):
    return subprocess.run([native, "-q", "-o", "-", path], check=True, capture_output=True).stdout


def check_flows_and_rates(failures, board, sender, native, programs):
    for flow in ["none", "xonxoff", "rtscts"]:
        for baud in ["9600", "115200"]:
            for path in programs:
                done = sender.run(["--flow", flow, "--baud", baud, path])
                what = f"--flow {flow} --baud {baud} {os.path.basename(path)}"
                failures.check(done.returncode == 0, f"{what}: exit status {done.returncode}: {done.stderr!r}")
                expected = converted(native, path)
                board.wait_for(lambda got: len(got) >= len(expected), f"the records of {what}")
                failures.check(board.got() == expected, f"{what}: the board got other bytes")


def check_pacing(failures, board, sender, native, path, work):
    char_delay, line_delay = 3, 15  # ms
    log = os.path.join(work, "pacing.log")
    done = sender.run(["--char-delay", str(char_delay), "--line-delay", str(line_delay), path], log=log)
    failures.check(done.returncode == 0, f"pacing: exit status {done.returncode}: {done.stderr!r}")
    expected = converted(native, path)
    board.wait_for(lambda got: len(got) >= len(expected), "the paced records")
    failures.check(board.got() == expected, "pacing: the board got other bytes")
    writes = [(at, data) for kind, at, data in write_log(log) if kind == "w"]
    failures.check(b"".join(data for _, data in writes) == expected, "pacing: the writes are not the records")
    short = []
    for (at, data), (next_at, _) in zip(writes, writes[1:]):
        if len(data) != 1:
            short.append(f"a write of {len(data)} bytes")
            continue
        wanted = char_delay + (line_delay if data == b"\n" else 0)
        if next_at - at < wanted * 1_000_000:
            short.append(f"{(next_at - at) / 1e6:.2f} ms after {data!r}, {wanted} ms asked")
    failures.check(not short, f"pacing: {len(short)} gaps short of the delays, the first: {short[:3]}")


def check_xoff_pauses(failures, board, sender, native, path, work):
    """XOFF once the first line is in: no write from the XOFF's read to the
    XON's read, and then the whole image."""
    log = os.path.join(work, "xonxoff.log")

    def pause_once(process):
        board.wait_for(lambda got: b"\n" in got, "the first line")
        board.say(bytes([XOFF]))
        deadline = time.monotonic() + DEADLINE
        while not any(kind == "r" and XOFF in data for kind, _, data in write_log(log)):
            if time.monotonic() > deadline or process.poll() is not None:
                break
            os.sched_yield()
        board.say(bytes([XON]))
        return process.communicate(timeout=DEADLINE)

    done = sender.run(["--flow", "xonxoff", "--char-delay", "1", path], log=log, talk=pause_once)
    failures.check(done.returncode == 0, f"XON/XOFF: exit status {done.returncode}: {done.stderr!r}")
    expected = converted(native, path)
    board.wait_for(lambda got: len(got) >= len(expected), "the records after XON")
    failures.check(board.got() == expected, "XON/XOFF: the board got other bytes")
    entries = write_log(log)
    paused = False
    during = 0
    for kind, _, data in entries:
        if kind == "r" and XOFF in data:
            paused = True
        if kind == "r" and XON in data:
            paused = False
        if kind == "w" and paused:
            during += 1
    failures.check(any(kind == "r" and XOFF in data for kind, _, data in entries), "XON/XOFF: XOFF never read")
    failures.check(during == 0, f"XON/XOFF: {during} writes while paused")


def check_prompt(failures, board, sender, native, path):
    done = sender.run(["--before", "L\\r", "--expect", "> ", path], answers={b"L\r": b"\r\n> "})
    failures.check(done.returncode == 0, f"--expect: exit status {done.returncode}: {done.stderr!r}")
    expected = b"L\r" + converted(native, path)
    board.wait_for(lambda got: len(got) >= len(expected), "the records after the prompt")
    failures.check(board.got() == expected, "--expect: the board got other bytes")

    # A board that never answers.
    done = sender.run(["--before", "L\\r", "--expect", ">", "--timeout", "1", path])
    failures.check(done.returncode == 1, f"no prompt: exit status {done.returncode}")
    failures.check(b'no ">" from the target within 1 s' in done.stderr, f"no prompt: {done.stderr!r}")
    failures.check(board.got() == b"L\r", f"no prompt: the board got {board.got()[:40]!r}")


def check_messages(failures, sender, path):
    """A port that is not there, and a FILE that is not: each told with its
    name and the system's reason, and nothing sent."""
    for arguments, start in [(["--port", "COM9", path], b"COM9: error: cannot open: "),
                             (["nothere.kvb"], b"nothere.kvb: error: cannot open: ")]:
        done = sender.run(arguments)
        what = " ".join(arguments)
        failures.check(done.returncode == 1, f"{what}: exit status {done.returncode}")
        failures.check(done.stderr.startswith(start) and len(done.stderr) > len(start) + 2,
                       f"{what}: message {done.stderr!r} {done.stdout!r}")


def check_terminal(failures, board, sender):
    """--terminal with the keys on a pipe: they go to the port, the board's
    answer shows on standard output, and the terminal ends once the keys
    have ended and the board has been quiet for --listen's time."""
    done = sender.run(["--terminal", "--listen", "300"], answers={b"RUN\r": b"HELLO\r\n"}, keys=True,
                      talk=lambda process: process.communicate(b"RUN\r", timeout=DEADLINE))
    failures.check(done.returncode == 0, f"--terminal: exit status {done.returncode}: {done.stderr!r}")
    failures.check(board.got() == b"RUN\r", f"--terminal: the board got {board.got()!r}")
    failures.check(b"HELLO\r\n" in done.stdout, f"--terminal: standard output {done.stdout!r}")


def check_stop(failures, board, sender, native, work):
    """Ctrl-C (wine makes SIGINT the console's) while the records go out
    slowly: the run stops, says how far it got, and ends as Ctrl-C ends a
    program; the board has a part of the records, never more."""
    path = os.path.join(work, "long.kvb")
    with open(path, "wb") as file:
        file.write(b"".join(b"%d PRINT \"A LINE TO SEND SLOWLY\"\r\n" % (10 * n) for n in range(1, 400)))

    def stop_after_two_records(process):
        board.wait_for(lambda got: got.count(b"\n") >= 2, "two records")
        os.kill(process.pid, signal.SIGINT)
        return process.communicate(timeout=DEADLINE)

    done = sender.run(["--char-delay", "2", path], talk=stop_after_two_records)
    failures.check(done.returncode == STATUS_CONTROL_C_EXIT & 0xFF, f"stop: exit status {done.returncode}")
    failures.check(b"stopped by SIGINT" in done.stderr and b"records" in done.stderr, f"stop: {done.stderr!r}")
    expected = converted(native, path)
    got = board.got()
    failures.check(expected.startswith(got) and len(got) < len(expected),
                   f"stop: the board got {len(got)} bytes of {len(expected)}, or others")


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    native, exe, shim, examples = (os.path.abspath(path) for path in sys.argv[1:])
    if reason := skip_reason(exe):
        print("skipped: " + reason)
        return SKIPPED

    failures = Failures()
    work = tempfile.mkdtemp(prefix="tamso-wine-send-")
    board = Board()
    environment = start_wine(work, ports={"COM5": board.name})
    try:
        began = time.monotonic()
        sender = Sender(exe, environment, shim, work, board)
        rng = random.Random(5)
        programs = []
        for n, lines in enumerate([3, 40]):
            path = os.path.join(work, f"random{n}.kvb")
            with open(path, "wb") as file:
                file.write(random_program(rng, lines))
            programs.append(path)
        example = sorted(name for name in os.listdir(examples) if name.endswith(".kvb"))[0]
        programs.append(os.path.join(examples, example))

        check_flows_and_rates(failures, board, sender, native, programs)
        check_pacing(failures, board, sender, native, programs[1], work)
        check_xoff_pauses(failures, board, sender, native, programs[1], work)
        check_prompt(failures, board, sender, native, programs[0])
        check_messages(failures, sender, programs[0])
        check_terminal(failures, board, sender)
        check_stop(failures, board, sender, native, work)
        print(f"tamso-send.exe under wine: {time.monotonic() - began:.1f} s", flush=True)
    except AssertionError as error:
        failures.check(False, str(error))
    finally:
        board.running = False
        stop_wine(environment)
        shutil.rmtree(work, ignore_errors=True)

    return failures.exit_status("all as asked")


if __name__ == "__main__":
    sys.exit(main())
