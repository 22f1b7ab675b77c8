// Pseudo-terminals and the programs started on them.
//
// A terminal pair is opened with both ends close-on-exec, so no other child
// of this process inherits them; the program started on the terminal end gets
// it as its controlling terminal and standard streams, in a session of its
// own. The caller keeps the controlling (master) end and closes its copy of
// the terminal end once the program holds it, so the master reports end of
// output as soon as the program and its children are gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace shell::pty {

struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};

struct PtyPair {
  morvane::UniqueFd master;
  morvane::UniqueFd terminal;
};

//! Opens a pseudo-terminal pair of `size` (pixel sizes 0). The error is the
//! system's text.
morvane::Result<PtyPair> open_pty_pair(WindowSize size);

//! Sets the terminal's size through its master end; the kernel tells the
//! terminal's foreground programs with SIGWINCH.
morvane::Result<void> resize_terminal(int master_fd, WindowSize size);

struct TerminalCommand {
  //! A path, or a name looked up on the PATH of `environment`.
  std::string program;
  std::filesystem::path working_dir;
  //! The whole environment of the program, as "NAME=value" entries.
  std::vector<std::string> environment;
};

//! Starts `command` (without arguments) as the leader of a new session whose
//! controlling terminal and standard streams are `terminal_fd`. Signals are
//! at their defaults and unblocked, and no descriptor above 2 is inherited.
//! The error says what failed: the program or the working directory, with the
//! system's text.
morvane::Result<pid_t> spawn_on_terminal(int terminal_fd, const TerminalCommand& command);

//! A program started on a terminal, signalled and reaped without the race
//! between the two: once it is reaped its id may belong to another process,
//! so no signal is sent after that. Thread-safe.
class TerminalProcess {
 public:
  explicit TerminalProcess(pid_t pid) : pid_(pid) {}
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  pid_t pid() const { return pid_; }

  //! What a hang-up of the terminal does: SIGHUP, then SIGCONT for a stopped
  //! job, to the terminal's foreground process group and to the session
  //! leader's own group. Nothing once the process has been reaped.
  void hang_up(int master_fd);
  //! SIGKILL to the session leader's process group, unless reaped.
  void kill_group();

  //! Waits for the process to end, reaps it and answers its exit status (128
  //! + the signal's number when a signal ended it).
  morvane::Result<int> wait();

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
};

}  // namespace shell::pty
