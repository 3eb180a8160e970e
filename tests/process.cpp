/*
 * Starts test programs as child processes. RunProcess forks, wires the child's standard streams to
 * three pipes through StartChild, then feeds the input and collects both outputs in one poll loop
 * before reaping the child with WaitForProcess. StartProcess starts a child with its streams on
 * /dev/null and returns at once, to be reaped later by WaitForProcess. StartChild applies
 * ProcessOptions in a fixed order: redirections, closing, environment, directory, limits and
 * signals, then execvp. A child that cannot be set up exits 126, and one whose program cannot be
 * run exits 127.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace tamso::testing {
namespace {

void MakePipe(int fds[2]) {
  // O_CLOEXEC keeps every pipe end out of the program run by exec; dup2 onto 0, 1 and 2 makes
  // copies without the flag, so only those survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
}

void SetLimit(int resource, std::optional<long> bytes) {
  // No value leaves the limit as inherited; a value sets the soft and hard limit alike, so the
  // child cannot raise it again.
  if (!bytes) return;
  const rlimit limit{static_cast<rlim_t>(*bytes), static_cast<rlim_t>(*bytes)};
  ::setrlimit(resource, &limit);
}

[[noreturn]] void StartChild(const std::vector<std::string>& argv, const ProcessOptions& options,
                             int in, int out, int err) {
  // A caller's descriptor replaces the stdin pipe and shares its file offset with the caller's
  // copy.
  if (options.inputDescriptor >= 0) in = options.inputDescriptor;
  if (!options.outputFile.empty()) {
    out = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
  }
  if (!options.errorFile.empty()) {
    err = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0) ::_exit(126);
  }
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // The opened files have done their work once duplicated; the pipe ends need no close, since exec
  // closes them.
  if (!options.outputFile.empty()) ::close(out);
  if (!options.errorFile.empty()) ::close(err);
  // Closed after the dup2 calls, so a listed 1 leaves standard output closed even though it was
  // just set up.
  for (const int fd : options.closedDescriptors) ::close(fd);
  for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
    ::_exit(126);
  }
  SetLimit(RLIMIT_FSIZE, options.fileSizeLimit);
  SetLimit(RLIMIT_AS, options.addressSpaceLimit);
  SetLimit(RLIMIT_CORE, 0);  // a SIGQUIT in a test leaves no core file
  // As an interactive shell starts a program: the interrupt signals at their
  // default, whatever the test runner had ignored or blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
  // After the defaults, so a signal named here stays ignored, as under nohup.
  for (const int signal : options.ignoredSignals) std::signal(signal, SIG_IGN);
  std::vector<char*> args;
  // execvp takes char* const[]; the strings are only read.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PreloadEnvironment(const std::string& library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended to any ASAN_OPTIONS already set, so the test's own sanitizer settings still reach the
  // child.
  return {{"LD_PRELOAD", library},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) StartChild(argv, options, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // Feed the input and drain both outputs together, so no pipe fills up.
  std::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  std::size_t fed = 0;
  // Empty input: the child sees end of file at once, and fds[2] stays -1, which poll skips.
  if (options.input.empty()) ::close(in[1]);
  // A write of the input must not wait for room while the child waits for
  // its output to be read.
  if (!options.input.empty()) ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0},
                   {options.input.empty() ? -1 : in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Ends once both outputs have reached end of file or failed; the input may still be open then.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: once the writer end is closed and no data is left, read gives 0 and
      // the descriptor is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char block[65536];
      const ssize_t got = ::read(fds[i].fd, block, sizeof block);
      if (got > 0) {
        sinks[i]->append(block, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // Set to -1 so poll ignores it and the loop condition sees it finished.
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writes as much as the pipe takes now; fed tracks how far into options.input the child has
      // been sent.
      const ssize_t put = ::write(fds[2].fd, options.input.data() + fed, options.input.size() - fed);
      if (put > 0) fed += static_cast<std::size_t>(put);
      // With SIGPIPE ignored above, a child that stopped reading gives EPIPE here instead of
      // killing the test, and that ends the feeding.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == options.input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  // The input is still open if the outputs closed first.
  if (fds[2].fd >= 0) ::close(fds[2].fd);
  // Only the exit status comes from the wait; out and err come from the loop.
  const ProcessResult status = WaitForProcess(child);
  result.exitCode = status.exitCode;
  result.signal = status.signal;
  return result;
}

pid_t StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // One descriptor for all three streams; O_CLOEXEC closes it at exec while the dup2 copies
  // remain.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) StartChild(argv, options, null, null, null);
  ::close(null);
  return child;
}

ProcessResult WaitForProcess(pid_t child) {
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  ProcessResult result;
  // A child ended by a signal gets -1 here and its signal number below, so SIGKILL gives exitCode
  // -1 and signal 9.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  // setpriv sets the real and effective user and group, drops the extra groups, and after -- runs
  // argv unchanged.
  argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  return argv;
}

}  // namespace tamso::testing
