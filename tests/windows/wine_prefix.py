"""What the wine tests share: a wine prefix of a test's own with one
persistent wineserver, a run that is repeated when wine's own process (not
the program) fails on its way out, and the list of failures."""

import os
import shutil
import signal
import subprocess

DEADLINE = 120  # seconds for any one run or wait: the fault bound, not a pace
WINE_LOADER_FAULT = b"Inconsistency detected by ld.so: dl-fini.c"
WINE_EXIT_TRIES = 3
STATUS_CONTROL_C_EXIT = 0xC000013A  # how Windows says a process ended by Ctrl-C

SKIPPED = 77  # the exit status ctest takes for a skipped test


def skip_reason(exe):
    """Why the test cannot run here (no .exe, no wine), or None."""
    if not os.path.isfile(exe):
        return f"no {exe} (script/build makes it once mingw-w64 is installed)"
    if not shutil.which("wine") or not shutil.which("wineserver"):
        return "wine is not installed (script/setup installs it)"
    return None


_QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Failures:
    def __init__(self):
        self.messages = []

    def check(self, ok, message):
        if not ok:
            self.messages.append(message)
            print("FAIL: " + message, flush=True)
        return ok

    def exit_status(self, all_well):
        """Says how it went (`all_well` when nothing failed), and how many
        runs were run again for wine: 0 or 1."""
        if wine_exit_failures:
            print(f"wine failed at exit {wine_exit_failures} times; those runs were run again")
        if self.messages:
            print(f"{len(self.messages)} failures")
            return 1
        print(all_well)
        return 0


def start_wine(work, ports=None):
    """A prefix in `work` with a wineserver that stays between runs; `ports`
    maps COM names to the Linux devices they are (HKLM\\Software\\Wine\\Ports)."""
    environment = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
    environment.pop("DISPLAY", None)
    os.makedirs(environment["WINEPREFIX"])  # wine fills an empty one
    for name, device in (ports or {}).items():
        subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", name, "/d", device, "/f"],
                       env=environment, check=True, timeout=DEADLINE, **_QUIET)
    if ports:
        # Wine's device manager reads the ports when it starts: a new wineserver.
        subprocess.run(["wineserver", "-k"], env=environment, timeout=DEADLINE, **_QUIET)
    subprocess.run(["wineserver", "-p"], env=environment, check=True, timeout=DEADLINE, **_QUIET)
    # The first program starts wine's own services, which stay with the
    # wineserver: they get no pipe of a test's to hold open, and what wine
    # says meanwhile is not the program's.
    subprocess.run(["wine", "cmd", "/c", "exit"], env=environment, timeout=DEADLINE, **_QUIET)
    return environment


def stop_wine(environment):
    subprocess.run(["wineserver", "-k"], env=environment, timeout=DEADLINE)


def wine_failed_at_exit(returncode, stderr):
    """Wine's own Linux process can fail on its way out, after the Windows
    program has finished: glibc's loader trips an assertion in _dl_fini
    (exit status 127), or, on a busy machine, the wineserver kills it
    (SIGKILL), as it does a process still there a second after its last
    thread has gone. Such a run says nothing about the program; nothing in
    these tests sends SIGKILL."""
    return (returncode == 127 and WINE_LOADER_FAULT in stderr) or returncode == -signal.SIGKILL


wine_exit_failures = 0  # runs run again, for Failures.exit_status to tell


def repeat_while_wine_fails(attempt):
    """Calls `attempt` (which runs the program once and returns what has
    its returncode and stderr) again while wine fails at exit, at most
    WINE_EXIT_TRIES times; returns the last."""
    global wine_exit_failures
    for _ in range(WINE_EXIT_TRIES):
        done = attempt()
        if not wine_failed_at_exit(done.returncode, done.stderr):
            break
        wine_exit_failures += 1
    return done


def run_under_wine(command, **options):
    """subprocess.run of `command` (captured), again while wine fails at
    exit; returns the last run."""
    return repeat_while_wine_fails(
        lambda: subprocess.run(command, capture_output=True, timeout=DEADLINE, **options))
