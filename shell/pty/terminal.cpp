#include "shell/pty/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace shell::pty {

namespace {

using morvane::Failure;
using morvane::UniqueFd;

std::string system_text(int error) { return std::strerror(error); }

// What the child reports through its error pipe when it cannot become the
// program: the step that failed and its errno.
enum class ChildStep : int { ControllingTerminal, StandardStreams, WorkingDir, Program };

struct ChildReport {
  ChildStep step;
  int error;
};

// Only async-signal-safe calls from here on: the child of a threaded process
// may not allocate or take locks.
[[noreturn]] void report_and_exit(int report_fd, ChildStep step, int error) {
  const ChildReport report{step, error};
  [[maybe_unused]] ssize_t written = ::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

// Moves `fd` above the standard streams, keeping close-on-exec.
int above_standard_streams(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Marks every descriptor above 2 close-on-exec (the report pipe must stay
// open until the exec); on kernels without that flag, closes them all but
// `keep`.
void close_inherited(int keep) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

[[noreturn]] void become_program(int terminal_fd, int report_fd, const char* path, char* const* argv,
                                 char* const* envp, const char* working_dir) {
  // Default dispositions for every signal, then unblock them all (the parent
  // blocked them around the fork).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  report_fd = above_standard_streams(report_fd);
  terminal_fd = above_standard_streams(terminal_fd);
  if (::setsid() < 0 || ::ioctl(terminal_fd, TIOCSCTTY, 0) < 0) {
    report_and_exit(report_fd, ChildStep::ControllingTerminal, errno);
  }
  for (int stream = 0; stream <= 2; ++stream) {
    if (::dup2(terminal_fd, stream) < 0) report_and_exit(report_fd, ChildStep::StandardStreams, errno);
  }
  close_inherited(report_fd);
  if (working_dir[0] != '\0' && ::chdir(working_dir) != 0) {
    report_and_exit(report_fd, ChildStep::WorkingDir, errno);
  }
  ::execve(path, argv, envp);
  report_and_exit(report_fd, ChildStep::Program, errno);
}

// The value of NAME in "NAME=value" entries, or nullopt.
std::optional<std::string> lookup(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The file that runs `program`: itself when it names a path, else the first
// executable file of that name on PATH.
morvane::Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& environment) {
  if (program.empty()) return Failure{"no program to run"};
  if (program.find('/') != std::string::npos) return program;
  const std::string search = lookup(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return Failure{fmt::format("could not run {}: not found on PATH", program)};
}

std::string child_failure_text(const ChildReport& report, const TerminalCommand& command) {
  switch (report.step) {
    case ChildStep::ControllingTerminal:
      return "could not make the terminal the controlling terminal: " + system_text(report.error);
    case ChildStep::StandardStreams:
      return "could not attach the terminal to the standard streams: " + system_text(report.error);
    case ChildStep::WorkingDir:
      return fmt::format("could not enter the directory {}: {}", command.working_dir.string(),
                         system_text(report.error));
    case ChildStep::Program:
      break;
  }
  return fmt::format("could not run {}: {}", command.program, system_text(report.error));
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

morvane::Result<PtyPair> open_pty_pair(WindowSize size) {
  PtyPair pair;
  pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) return Failure{system_text(errno)};
  if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) return Failure{system_text(errno)};
  // Opening the terminal end through the master needs no path look-up and
  // sets close-on-exec atomically; older kernels open it by name.
  pair.terminal.reset(::ioctl(pair.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.terminal) {
    char name[128];
    if (::ptsname_r(pair.master.get(), name, sizeof name) != 0) return Failure{system_text(errno)};
    pair.terminal.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.terminal) return Failure{system_text(errno)};
  }
  if (auto sized = resize_terminal(pair.master.get(), size); !sized) return Failure{sized.error()};
  return pair;
}

morvane::Result<void> resize_terminal(int master_fd, WindowSize size) {
  struct winsize window {};
  window.ws_row = size.rows;
  window.ws_col = size.cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &window) != 0) return Failure{system_text(errno)};
  return {};
}

morvane::Result<pid_t> spawn_on_terminal(int terminal_fd, const TerminalCommand& command) {
  auto path = resolve_program(command.program, command.environment);
  if (!path) return Failure{path.error()};

  // Everything the child needs is built before the fork.
  std::string argv0 = command.program;
  char* argv[] = {argv0.data(), nullptr};
  std::vector<std::string> environment = command.environment;
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string working_dir = command.working_dir.string();

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return Failure{system_text(errno)};
  UniqueFd report_reader(report_pipe[0]);
  UniqueFd report_writer(report_pipe[1]);

  // Signals stay blocked across the fork so that no handler of this process
  // runs in the child before it resets them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_program(terminal_fd, report_writer.get(), path->c_str(), argv, envp.data(), working_dir.c_str());
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Failure{system_text(fork_error)};

  // The exec closes the child's copy of the pipe: end of file means the
  // program is running.
  report_writer.reset();
  ChildReport report{};
  ssize_t got;
  do {
    got = ::read(report_reader.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof report)) return Failure{"the program could not be started"};
  return Failure{child_failure_text(report, command)};
}

void TerminalProcess::hang_up(int master_fd) {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  const pid_t foreground = ::tcgetpgrp(master_fd);
  for (int signal_number : {SIGHUP, SIGCONT}) {
    if (foreground > 0 && foreground != pid_) ::killpg(foreground, signal_number);
    ::killpg(pid_, signal_number);
  }
}

void TerminalProcess::kill_group() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::killpg(pid_, SIGKILL);
}

morvane::Result<int> TerminalProcess::wait() {
  // Wait for the end without reaping, so that the id stays reserved until
  // the lock is held and no signal can reach a process that reused it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Failure{system_text(errno)};
  }

  std::lock_guard lock(mutex_);
  if (reaped_) return Failure{"the process was already reaped"};
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Failure{system_text(errno)};
  }
  reaped_ = true;
  return exit_status(status);
}

}  // namespace shell::pty
