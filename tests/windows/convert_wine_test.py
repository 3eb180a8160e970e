#!/usr/bin/env python3
"""tamso-convert.exe under wine against the native tamso-convert.

Usage: convert_wine_test.py NATIVE_CONVERT WINDOWS_CONVERT_EXE EXAMPLES_DIR

Both programs run on the same inputs, each in a directory of its own; their
exit statuses, standard output and standard error, and the files they write
must be the same bytes: the examples, random sources, and a 32 MiB source,
each converted, over an existing output too, and its image read back whole
and damaged. Then what only Windows can get wrong: refusing the source
itself under another spelling of its name, the NUL device, names outside
ASCII, binary standard streams, Ctrl-C.

Exits 77 (skipped) when the .exe or wine is missing. One persistent
wineserver serves every run, in a wine prefix of the test's own.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from wine_prefix import (DEADLINE, SKIPPED, STATUS_CONTROL_C_EXIT, Failures, repeat_while_wine_fails, run_under_wine,
                         skip_reason, start_wine, stop_wine)

SEED = int(os.environ.get("TAMSO_WINE_SEED", "32032"))
RANDOM_SOURCES = int(os.environ.get("TAMSO_WINE_SOURCES", "1000"))
# Most runs take several sources or images at once (the command line takes
# many), since each run of a Windows program costs wine a process start;
# the first few sources and images also get a run of their own, for their
# own exit status.
BATCH = 25
SINGLE_RUNS = 100
LARGE_SOURCE_BYTES = 32 * 1024 * 1024

WORDS = ["print", "PRINT", "goto", "gosub", "if", "then", "for", "to", "next", "rem", "let",
         "input", "end", "a", "b1", "x$", "poke", "peek(", ")", "+", "-", "*", "/", "=", ":",
         ";", ",", "<>", "chr$(65)"]


def random_source(rng):
    """A program text with what breaks a naive reader: every line end, Shift-JIS
    and high bytes, control bytes, 0x1A, NUL, a byte order mark, numbers
    out of order and past 32 bits, lines without a number, long lines."""
    out = bytearray()
    if rng.random() < 0.05:
        out += b"\xef\xbb\xbf"
    number = rng.randrange(20)
    lines = 1 + rng.randrange(40)
    for i in range(lines):
        line = bytearray()
        if rng.random() < 0.1:
            line += rng.choice([b" ", b"\t", b"  "])
        if rng.random() < 0.08:
            line += rng.choice([b"", b" ", b"\t", b"no number here", b"' just a comment", b"print 1"])
        else:
            number += -rng.randrange(30) if rng.random() < 0.08 else 1 + rng.randrange(50)
            if rng.random() < 0.02:
                line += str(4294967296 + rng.randrange(10**6)).encode()
            else:
                line += (b"00" if rng.random() < 0.05 else b"") + str(max(number, 0)).encode()
            line += rng.choice([b" ", b"", b"  ", b"\t"])
            tokens = 60 + rng.randrange(80) if rng.random() < 0.05 else rng.randrange(8)
            for _ in range(tokens):
                choice = rng.random()
                if choice < 0.15:
                    text = rng.choice([b"hi", b"it's", b"a  b", b"print", b"\x82\xa0", b"\xe9"])
                    line += b'"' + text + (b'"' if rng.random() < 0.85 else b"")
                elif choice < 0.2:
                    line += bytes([rng.choice([1, 7, 9, 0x1b, 0x7f, 0x80, 0xa0, 0xff])])
                elif choice < 0.25:
                    line += rng.choice([b"\x82\xa0", b"\x93\xfa\x96\x7b", b"\x81\x5c", b"\xe9t\xe9"])
                else:
                    line += rng.choice(WORDS).encode()
                line += rng.choice([b" ", b"", b" "])
            if rng.random() < 0.15:
                line += b"'" + rng.choice([b" comment", b"it's \"quoted\"", b"REM", b""])
            if rng.random() < 0.02:
                line += b"x" * (4000 + rng.randrange(300))
            elif rng.random() < 0.01:
                line += b" " * 4100 + b"lost"
            if rng.random() < 0.01:
                line += b"\x1a more"
        if rng.random() < 0.1:
            line += rng.choice([b" ", b"\t ", b"   "])
        out += line
        if rng.random() < 0.005:
            out += b"\0tail"
        if i + 1 < lines or rng.random() < 0.7:
            out += rng.choice([b"\r\n", b"\n", b"\n", b"\r", b"\r\n"])
    return bytes(out)


def large_source(rng, size):
    """About `size` bytes of program text: ascending line numbers over lines
    drawn from a pool of random ones (with their Shift-JIS, quotes and
    comments), mostly CR LF with some LF, and a few blank and comment lines."""
    pool = []
    while len(pool) < 2000:
        for line in random_source(rng).replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n"):
            body = line.lstrip(b" \t0123456789").rstrip(b" \t")
            if b"\0" not in body and b"\x1a" not in body and len(body) < 200:
                pool.append(body)
    lines = []
    number = 10
    written = 0
    while written < size:
        if rng.random() < 0.01:
            line = rng.choice([b"", b"' a comment line", b"  "])
        else:
            line = str(number).encode() + b" " + rng.choice(pool)
            number += 1 + rng.randrange(20)
        line += b"\r\n" if rng.random() < 0.9 else b"\n"
        lines.append(line)
        written += len(line)
    return b"".join(lines)


DAMAGES = ["a changed digit", "a lost line", "a cut end", "a changed record type"]


def damaged(image, rng, kind=None):
    """An image with one fault a reader must find (DAMAGES, one at random
    unless `kind` is given)."""
    lines = image.split(b"\r\n") if b"\r\n" in image else image.split(b"\n")
    kind = rng.randrange(len(DAMAGES)) if kind is None else kind
    if kind == 0 and image:
        at = rng.randrange(len(image))
        return image[:at] + (b"0" if image[at:at + 1] != b"0" else b"F") + image[at + 1:]
    if kind == 1 and len(lines) > 2:
        del lines[rng.randrange(len(lines) - 1)]
        return b"\r\n".join(lines)
    if kind == 2:
        return image[: len(image) * 2 // 3]
    return image.replace(b"S3", b"S2", 1)


class Runner:
    """Runs one program in a working directory of its own."""

    def __init__(self, command, directory, environment, under_wine=False):
        self.command = command
        self.directory = directory
        self.environment = environment
        self.under_wine = under_wine

    def run(self, arguments, stdin=b""):
        command = self.command + arguments
        if self.under_wine:
            done = run_under_wine(command, cwd=self.directory, input=stdin, env=self.environment)
        else:
            done = subprocess.run(command, cwd=self.directory, input=stdin, capture_output=True,
                                  env=self.environment, timeout=DEADLINE)
        return done.returncode, done.stdout, done.stderr

    def path(self, name):
        return os.path.join(self.directory, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)

    def get(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()

    def leftovers(self):
        return sorted(name for name in os.listdir(self.directory) if name.startswith(".tamso-"))


def compare(failures, what, native, windows, arguments, files=(), stdin=b"", stderr=True):
    """Runs both with `arguments`; the results and `files` must be the same."""
    got_native = native.run(arguments, stdin)
    got_windows = windows.run(arguments, stdin)
    ok = failures.check(got_native[0] == got_windows[0],
                        f"{what}: exit status {got_windows[0]}, native {got_native[0]}")
    ok &= failures.check(got_native[1] == got_windows[1], f"{what}: standard output differs")
    if stderr:
        ok &= failures.check(got_native[2] == got_windows[2],
                             f"{what}: standard error differs:\n{got_windows[2]!r}\nnative:\n{got_native[2]!r}")
    for name in files:
        present = (os.path.exists(native.path(name)), os.path.exists(windows.path(name)))
        if failures.check(present[0] == present[1], f"{what}: {name} written by one only {present}"):
            if present[0]:
                ok &= failures.check(native.get(name) == windows.get(name), f"{what}: {name} differs")
    failures.check(not windows.leftovers(), f"{what}: temporaries left: {windows.leftovers()}")
    return ok


def batches(names):
    return [names[at:at + BATCH] for at in range(0, len(names), BATCH)]


def large_source_runs(failures, native, windows, rng):
    """A 32 MiB source: converted over an existing output, from standard
    input to standard output, its image verified and listed, and damaged
    copies of it read in each of the reader's modes. Returns the runs made."""
    source = large_source(rng, LARGE_SOURCE_BYTES)
    for runner in (native, windows):
        runner.put("large.kvb", source)
        runner.put("large.s", b"S0030000FC\r\n")  # an old output, to be replaced
    runs = 0
    if not compare(failures, "the large source over an existing output", native, windows, ["large.kvb"],
                   files=["large.s"]):
        return runs
    image = native.get("large.s")
    failures.check(len(image) > LARGE_SOURCE_BYTES, f"the large source's image is only {len(image)} bytes")
    compare(failures, "the large source from standard input to standard output", native, windows, ["-"],
            stdin=source)
    compare(failures, "--verify of the large image", native, windows, ["--verify", "large.s"])
    compare(failures, "--list -o of the large image", native, windows,
            ["--list", "-o", "large-listed.kvb", "large.s"], files=["large-listed.kvb"])
    compare(failures, "--list of the large image from standard input", native, windows, ["--list", "-"],
            stdin=image)
    runs += 4
    for kind, damage in enumerate(DAMAGES):
        bad = f"large-bad-{kind}.s"
        data = damaged(image, rng, kind)
        native.put(bad, data)
        windows.put(bad, data)
        for mode in (["--verify"], ["--list", "--force"], ["--list", "--force", "--verify"]):
            compare(failures, f"{' '.join(mode)} of the large image with {damage}", native, windows,
                    mode + [bad])
            runs += 1
    return runs


def interrupted_run(failures, windows):
    """Ctrl-C (wine makes SIGINT the console's Ctrl-C) while the output is
    being written: the old output stays and the temporary goes."""
    windows.put("out.kvb", b"10 print 1\r\n")
    windows.run(["out.kvb"])
    before = windows.get("out.s")

    def attempt():
        process = subprocess.Popen(windows.command + ["-o", "out.s", "-"], cwd=windows.directory,
                                   env=windows.environment, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        process.stdin.write(b"10 print 2\r\n" * 1000)
        process.stdin.flush()
        deadline = time.monotonic() + DEADLINE
        while not windows.leftovers() and time.monotonic() < deadline and process.poll() is None:
            os.sched_yield()
        seen = bool(windows.leftovers())
        if seen:
            os.kill(process.pid, signal.SIGINT)
        else:
            process.kill()
        process.wait(timeout=DEADLINE)  # its input stays open until it has ended
        _, err = process.communicate()
        done = subprocess.CompletedProcess(process.args, process.returncode, None, err)
        done.temporary_seen = seen
        return done

    done = repeat_while_wine_fails(attempt)
    if not failures.check(done.temporary_seen, "no temporary seen while the output is written"):
        return
    failures.check(done.returncode == STATUS_CONTROL_C_EXIT & 0xFF, f"Ctrl-C: exit status {done.returncode}")
    failures.check(not windows.leftovers(), f"Ctrl-C: temporaries left: {windows.leftovers()}")
    failures.check(windows.get("out.s") == before, "Ctrl-C: the old output changed")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    native_convert, windows_convert, examples = (os.path.abspath(path) for path in sys.argv[1:])
    if reason := skip_reason(windows_convert):
        print("skipped: " + reason)
        return SKIPPED

    failures = Failures()
    work = tempfile.mkdtemp(prefix="tamso-wine-")
    environment = start_wine(work)
    try:
        began = time.monotonic()
        os.makedirs(os.path.join(work, "native"))
        os.makedirs(os.path.join(work, "windows"))
        native = Runner([native_convert], os.path.join(work, "native"), dict(os.environ, LC_ALL="C.UTF-8"))
        windows = Runner(["wine", windows_convert], os.path.join(work, "windows"), environment, under_wine=True)
        status, out, _ = windows.run(["--version"])
        if not failures.check(status == 0 and out.startswith(b"tamso-convert "), f"--version: {status} {out!r}"):
            return 1
        print(f"wine prefix ready in {time.monotonic() - began:.1f} s", flush=True)

        def both(name, data):
            native.put(name, data)
            windows.put(name, data)

        began = time.monotonic()
        runs = 0
        # Every example, one run each, and then its image read back.
        for name in sorted(os.listdir(examples)):
            with open(os.path.join(examples, name), "rb") as file:
                both(name, file.read())
            image = os.path.splitext(name)[0] + ".s"
            compare(failures, name, native, windows, [name], files=[image])
            compare(failures, f"--verify {image}", native, windows, ["--verify", image])
            compare(failures, f"--list {image}", native, windows, ["--list", image])
            runs += 3

        # The random sources, converted in batches, over the outputs of the
        # batch run again for the first few, one run each; then all images
        # verified and listed, and a damaged copy of each verified, in
        # batches and one run each for the first few, and listed by force.
        rng = random.Random(SEED)
        sources = [f"r{i:04}.kvb" for i in range(RANDOM_SOURCES)]
        for name in sources:
            both(name, random_source(rng))
        for batch in batches(sources):
            compare(failures, f"{batch[0]} to {batch[-1]} (seed {SEED})", native, windows, batch,
                    files=[name[:-4] + ".s" for name in batch])
            runs += 1
        for name in sources[:SINGLE_RUNS]:
            compare(failures, f"{name} over its output (seed {SEED})", native, windows, [name],
                    files=[name[:-4] + ".s"])
            runs += 1
        images = [name[:-4] + ".s" for name in sources if os.path.exists(native.path(name[:-4] + ".s"))]
        failures.check(len(images) > len(sources) // 2, f"only {len(images)} of the random sources converted")
        compare(failures, "--verify of every image", native, windows, ["--verify"] + images)
        compare(failures, "--list of every image", native, windows, ["--list"] + images)
        runs += 2
        damaged_images = []
        for image in images:
            bad = "bad-" + image
            both(bad, damaged(native.get(image), rng))
            damaged_images.append(bad)
        for batch in batches(damaged_images):
            compare(failures, f"--verify {batch[0]} to {batch[-1]}", native, windows, ["--verify"] + batch)
            runs += 1
        for bad in damaged_images[:SINGLE_RUNS]:
            compare(failures, f"--verify {bad}", native, windows, ["--verify", bad])
            runs += 1
        compare(failures, "--list --force of every damaged image", native, windows,
                ["--list", "--force"] + damaged_images)
        compare(failures, "--list --verify of every damaged image", native, windows,
                ["--list", "--verify"] + damaged_images)
        runs += 2
        elapsed = time.monotonic() - began
        print(f"{len(sources)} random sources (seed {SEED}, {len(images)} converted) and "
              f"{len(os.listdir(examples))} examples: {runs} runs under wine in {elapsed:.1f} s", flush=True)

        began = time.monotonic()
        runs = large_source_runs(failures, native, windows, random.Random(SEED))
        print(f"a {LARGE_SOURCE_BYTES // 2**20} MiB source: {runs} runs under wine in "
              f"{time.monotonic() - began:.1f} s", flush=True)

        # Standard input to standard output, through binary streams: CR LF
        # stays CR LF, and 0x1A is only a byte.
        text = b"10 print \"a\"\r\n20 print \"\x1a\"\r\n30 end\n"
        compare(failures, "standard input to standard output", native, windows, ["-"], stdin=text)
        compare(failures, "--list from standard input", native, windows, ["--list", "-"],
                stdin=native.run(["-"], text)[1])

        # --strict to standard output goes through the spool (in %TEMP%).
        for text in [b"10 print 1\r\n20 end\r\n", b"10 print 1\r\nno number\r\n"]:
            compare(failures, f"--strict to standard output: {text!r}", native, windows, ["--strict", "-"],
                    stdin=text)

        # A second conversion replaces the first output.
        both("again.kvb", b"10 print 1\r\n")
        compare(failures, "first conversion", native, windows, ["again.kvb"], files=["again.s"])
        both("again.kvb", b"10 print 2\r\n20 goto 10\r\n")
        compare(failures, "conversion over an existing output", native, windows, ["again.kvb"], files=["again.s"])
        failures.check(windows.get("again.s") == native.run(["-"], b"10 print 2\r\n20 goto 10\r\n")[1],
                       "the replaced output is not the second conversion's")
        compare(failures, "-o naming the existing output", native, windows,
                ["-o", "again.s", "again.kvb"], files=["again.s"])

        # The source itself is refused, also under a name that is not the
        # one given: Windows sees one file under either.
        both("self.kvb", b"10 print 1\r\n")
        for spelling in ["self.kvb", ".\\self.kvb", "SELF.KVB"]:
            status, _, err = windows.run(["-o", spelling, "self.kvb"])
            failures.check(status == 1 and b"is the source itself" in err,
                           f"-o {spelling} over its source: {status} {err!r}")
            failures.check(windows.get("self.kvb") == b"10 print 1\r\n", f"-o {spelling}: the source changed")
            failures.check(not windows.leftovers(), f"-o {spelling}: temporaries left")

        # The null device takes the output and is no file to replace.
        status, out, err = windows.run(["-o", "NUL", "self.kvb"])
        failures.check((status, out, err) == (0, b"", b""), f"-o NUL: {status} {out!r} {err!r}")
        failures.check(not windows.leftovers() and not os.path.exists(windows.path("NUL")),
                       f"-o NUL: files left {sorted(os.listdir(windows.directory))}")

        # The system's failures: the same statuses, and messages in the
        # same form with the system's own reason.
        os.makedirs(windows.path("folder"))
        os.makedirs(native.path("folder"))
        for arguments, message in [(["nothere.kvb"], b"nothere.kvb: error: cannot open: "),
                                   (["-o", "folder", "self.kvb"], b"folder: error: cannot create: "),
                                   (["folder"], b"folder: error: cannot open: ")]:
            compare(failures, " ".join(arguments), native, windows, arguments, stderr=False)
            _, _, err = windows.run(arguments)
            failures.check(err.startswith(message) and len(err) > len(message) + 2 and err.endswith(b"\n"),
                           f"{' '.join(arguments)}: message {err!r}")

        # Names outside ASCII, as the wide command line gives them.
        name = "ソース é"
        both(name + ".kvb", b"10 print \"\x82\xa0\"\r\n")
        compare(failures, "a name outside ASCII", native, windows, [name + ".kvb"], files=[name + ".s"])
        compare(failures, "-o a name outside ASCII", native, windows,
                ["-o", "出力 ü.s", name + ".kvb"], files=["出力 ü.s"])
        compare(failures, "--verify of a name outside ASCII", native, windows, ["--verify", name + ".s"])

        interrupted_run(failures, windows)
    finally:
        stop_wine(environment)
        shutil.rmtree(work, ignore_errors=True)

    return failures.exit_status("all the same")


if __name__ == "__main__":
    sys.exit(main())
