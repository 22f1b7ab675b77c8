// Terminal sessions: the user's shells on pseudo-terminals, driven from the
// interface.
//
// Each session is a pseudo-terminal whose terminal end runs a shell in a
// session of its own. The manager keeps, per session id, the master end for
// input and resizing; each session's output goes to the interface from its own
// threads (output_stream.h) as "pty-output" and "pty-exit" events.
//
// Locking: the session map is guarded by the managed state's lock (the
// terminal lock), held only for look-ups and changes of the map. Input is
// written under the session's own lock, so a write that blocks (a program that
// does not read its input) holds up that session alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "shell/platform/app.h"
#include "shell/platform/registry.h"
#include "shell/pty/output_stream.h"
#include "shell/pty/terminal.h"

namespace shell::pty {

//! The master end of a session's terminal, through which its input goes.
//!
//! Writes never block for good: a write waits while the terminal is full (its
//! program reads no input), but ends as soon as the session is closed, and
//! fails once the terminal has taken nothing for kStallLimit, so that no
//! command task outlives a stuck session.
class PtyWriter {
 public:
  static constexpr std::chrono::seconds kStallLimit{10};

  //! Takes the master end and makes it non-blocking (its reading copy too:
  //! they share one open file).
  explicit PtyWriter(morvane::UniqueFd master);

  int master_fd() const { return master_.get(); }
  //! Writes all of `bytes` under this writer's lock; the terminal's line
  //! discipline makes them the shell's input. The error is the system's text,
  //! or says that the session was closed or the terminal stalled.
  morvane::Result<void> write(std::string_view bytes);
  //! Ends a write that is waiting, and refuses the ones that follow.
  void close();

 private:
  std::mutex mutex_;
  morvane::UniqueFd master_;
  morvane::UniqueFd closed_;  // an eventfd, readable once close() was called
};

//! One open terminal.
struct PtySession {
  std::string shell;  //!< the program that was started
  std::string cwd;    //!< the working directory it was started in
  //! The master end. The terminal end is released once the shell holds it,
  //! so the output ends as soon as the shell and its children are gone.
  std::shared_ptr<PtyWriter> writer;
  //! The shell, for the hang-up when the session is closed; its output
  //! stream waits for it and reaps it.
  std::shared_ptr<TerminalProcess> process;
};

//! The output streams of every session of the manager, open or closed. A
//! finished stream is joined at the next start; the others when the manager
//! goes. Thread-safe; independent of the terminal lock.
class OutputStreams {
 public:
  void start(platform::EventBus& events, uint64_t session_id, morvane::UniqueFd reader,
             std::shared_ptr<TerminalProcess> process);
  //! Hangs up the stream of `session_id`, if it is still running.
  void hang_up(uint64_t session_id);
  //! Stops every stream still running and joins them all.
  void stop_all();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<OutputStream>> streams_;
};

//! The shell's managed state for terminals; commands take it with its lock.
struct PtyManager {
  PtyManager() = default;
  //! Hangs up every open session and stops every output stream.
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  //! Open sessions by id; guarded by the terminal lock.
  std::map<uint64_t, PtySession> sessions;
  //! The next session id. There is one manager per process, so ids count
  //! 0, 1, 2, ... over the process's life and are never reused; taken with
  //! one atomic step, without the terminal lock.
  std::atomic<uint64_t> session_counter{0};
  OutputStreams streams;
};

using PtyState = platform::Managed<PtyManager>;

//! The argument of spawn_shell.
struct SpawnShellConfig {
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

struct SpawnShellResponse {
  uint64_t session_id = 0;
  std::string shell;
  std::string cwd;
};

//! The program a session runs when the config names none: SHELL, else the
//! user's login shell from the password database, else "/bin/sh".
std::string default_shell(const morvane::EnvLookup& env);

//! Opens a terminal of the config's size and starts the shell on it (the
//! config's, else default_shell) in the config's directory (else HOME, else
//! "/"), with the shell process's environment plus TERM=xterm-256color and
//! COLORTERM=truecolor; then starts the session's output stream. Errors:
//! "Failed to create PTY: ...", "Failed to spawn shell: ...", "Failed to get
//! PTY reader: ...".
morvane::Result<SpawnShellResponse> spawn_shell(platform::App& app, PtyState& state, const SpawnShellConfig& config);

//! Decodes `data` (standard base64) before anything else and writes the bytes
//! to the session's terminal, under the session's own lock only. Errors:
//! "Failed to decode base64 data: ...", "Session <id> not found", "Failed to
//! write to PTY: ...".
morvane::Result<void> write_to_pty(PtyState& state, uint64_t session_id, std::string_view data);

//! Sets the session's terminal size. Errors: "Session <id> not found",
//! "Failed to resize PTY: ...".
morvane::Result<void> resize_pty(PtyState& state, uint64_t session_id, uint16_t cols, uint16_t rows);

//! Closes the session: it leaves the map, a write still waiting on it fails,
//! its shell (and the terminal's foreground job) are hung up, and its master
//! end is closed. Input typed
//! but not entered is never run. The output stream goes on until the shell
//! has ended and then sends "pty-exit". Error: "Session <id> not found".
morvane::Result<void> kill_pty(PtyState& state, uint64_t session_id);

//! Registers the asynchronous commands spawn_shell {config: {shell?, cwd?,
//! cols, rows}}, write_to_pty {sessionId, data}, resize_pty {sessionId, cols,
//! rows} and kill_pty {sessionId}; each takes the application's PtyManager.
void register_pty_commands(platform::CommandRegistry& registry);

}  // namespace shell::pty
