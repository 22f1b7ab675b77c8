/*
 * Keeps the table of terminal sessions and carries out the terminal commands on it. spawn_shell
 * opens a terminal pair, starts the shell on the terminal end, splits the master into a reader
 * descriptor for an OutputStream and a PtyWriter for input, and records the session under
 * state.mutex. write_to_pty, resize_pty and kill_pty look the session up under that lock. A
 * writer's eventfd lets kill_pty end a write that waits for room. Finished output streams are
 * pruned when the next one starts, and the rest are stopped together when the manager is
 * destroyed.
 */
#include "shell/pty/pty_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/console.h"
#include "common/process.h"
#include "common/storage/base64.h"

namespace shell::pty {

using morvane::ConsoleStream;
using morvane::print_line;

namespace {

using morvane::Failure;

morvane::Failure session_not_found(uint64_t session_id) {
  return Failure{fmt::format("Session {} not found", session_id)};
}

// An empty value counts as unset, so SHELL="" or HOME="" falls through to the next choice.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> login_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit; 16384 bytes is then the starting size,
  // doubled on each ERANGE.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // No entry for the user, or an empty shell field, gives nullopt, and default_shell then falls
  // back to /bin/sh.
  if (found == nullptr || found->pw_shell == nullptr || found->pw_shell[0] == '\0') return std::nullopt;
  return std::string(found->pw_shell);
}

// Ends a shell that was started but cannot become a session.
void abandon(TerminalProcess& process) {
  // The group is killed and then waited for, so a failed spawn does not leave its shell running.
  process.kill_group();
  (void)process.wait();
}

}  // namespace

// closed_ is an eventfd that close() makes readable; write polls it to give up on a session that
// was killed.
PtyWriter::PtyWriter(morvane::UniqueFd master) : master_(std::move(master)), closed_(::eventfd(0, EFD_CLOEXEC)) {
  if (!closed_) throw std::system_error(errno, std::generic_category(), "no event descriptor");
  const int flags = ::fcntl(master_.get(), F_GETFL);
  // Non-blocking writes let write wait in poll, where the close signal and the stall limit can end
  // the wait, instead of inside write itself.
  if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the terminal non-blocking");
  }
}

morvane::Result<void> PtyWriter::write(std::string_view bytes) {
  constexpr int kStallMilliseconds = std::chrono::milliseconds(kStallLimit).count();
  // The lock keeps concurrent writes to one session from interleaving their bytes; a write stalled
  // on a full terminal holds it, so later writes wait behind it.
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    pollfd entries[] = {{master_.get(), POLLOUT, 0}, {closed_.get(), POLLIN, 0}};
    // A zero-timeout poll before each write lets a closed session fail at once even while the
    // terminal still has room.
    if (::poll(entries, 2, 0) > 0 && entries[1].revents != 0) return Failure{"the session was closed"};
    const ssize_t written = ::write(master_.get(), bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    // EAGAIN falls through to the wait below, and EINTR retries the write.
    if (written < 0 && errno != EAGAIN && errno != EINTR) return Failure{std::strerror(errno)};
    if (written < 0 && errno == EINTR) continue;
    // The terminal is full: wait for room, the session's close or the stall limit.
    int ready;
    // A signal restarts the wait with the full limit again.
    while ((ready = ::poll(entries, 2, kStallMilliseconds)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return Failure{std::strerror(errno)};
    // Nothing ready means neither room nor the close came within the limit.
    if (ready == 0) {
      return Failure{fmt::format("the terminal took no input for {} seconds", kStallLimit.count())};
    }
    if (entries[1].revents != 0) return Failure{"the session was closed"};
    if ((entries[0].revents & POLLOUT) == 0) return Failure{std::strerror(EIO)};  // hung up
  }
  return {};
}

// Only signals: the master descriptor stays open until the writer is destroyed, so a write in
// progress sees the close at its next poll.
void PtyWriter::close() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(closed_.get(), &one, sizeof one);
}

void OutputStreams::start(platform::EventBus& events, uint64_t session_id, morvane::UniqueFd reader,
                          std::shared_ptr<TerminalProcess> process) {
  // Declared before the lock, so the finished streams are destroyed, and their threads joined,
  // after the lock is released.
  std::vector<std::unique_ptr<OutputStream>> finished;
  std::lock_guard lock(mutex_);
  // Running streams stay at the front in start order; those that sent their exit event move behind
  // `done`.
  auto done = std::stable_partition(streams_.begin(), streams_.end(),
                                    [](const auto& stream) { return !stream->finished(); });
  std::move(done, streams_.end(), std::back_inserter(finished));
  streams_.erase(done, streams_.end());
  // The OutputStream constructor throws when it cannot create its eventfds; spawn_shell catches
  // that and removes the session again.
  streams_.push_back(std::make_unique<OutputStream>(events, session_id, std::move(reader), std::move(process)));
  // `finished` joins its threads, which have already ended, on the way out.
}

void OutputStreams::hang_up(uint64_t session_id) {
  std::lock_guard lock(mutex_);
  for (auto& stream : streams_) {
    // Streams live in their own list, apart from the session table, so a kill finds its stream
    // here by id.
    if (stream->session_id() == session_id) stream->hang_up();
  }
}

void OutputStreams::stop_all() {
  std::vector<std::unique_ptr<OutputStream>> streams;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out under the lock lets the stops and joins run without holding it, so
    // start and hang_up are not held up meanwhile.
    streams.swap(streams_);
  }
  // Every stream's grace runs at the same time; then each is joined.
  for (auto& stream : streams) stream->request_stop();
  // Clearing destroys each stream, whose destructor joins both its threads.
  streams.clear();
}

PtyManager::~PtyManager() {
  // Each remaining session is hung up as kill_pty does, so its shell gets the hang-up signal
  // before the streams are stopped.
  for (auto& [id, session] : sessions) {
    session.writer->close();
    session.process->hang_up(session.writer->master_fd());
  }
  sessions.clear();
  streams.stop_all();
}

// Prefers a non-empty SHELL, then the user's shell from the password database, then /bin/sh.
std::string default_shell(const morvane::EnvLookup& env) {
  if (auto shell = non_empty(env("SHELL"))) return *shell;
  if (auto shell = login_shell()) return *shell;
  return "/bin/sh";
}

morvane::Result<SpawnShellResponse> spawn_shell(platform::App& app, PtyState& state, const SpawnShellConfig& config) {
  print_line(ConsoleStream::Out, "🖥️  Spawning new shell session");

  // WindowSize takes rows first here, as in resize_pty, the reverse of the config's order.
  auto pair = open_pty_pair(WindowSize{config.rows, config.cols});
  if (!pair) return Failure{"Failed to create PTY: " + pair.error()};

  const auto& env = app.options().env;
  const std::string shell = config.shell ? *config.shell : default_shell(env);
  // A given cwd is used as it stands; only a missing one falls back to a non-empty HOME, then to
  // "/".
  const std::string cwd = config.cwd ? *config.cwd : non_empty(env("HOME")).value_or("/");

  TerminalCommand command{shell, cwd, morvane::environment_with({{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}})};
  auto pid = spawn_on_terminal(pair->terminal.get(), command);
  if (!pid) return Failure{"Failed to spawn shell: " + pid.error()};
  auto process = std::make_shared<TerminalProcess>(*pid);
  // The shell holds the terminal end now; this process keeps only the master.
  pair->terminal.reset();

  // A second, close-on-exec descriptor of the master goes to the reader thread, so the writer's
  // descriptor can be closed on its own and the terminal hangs up only once both are.
  morvane::UniqueFd reader(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) {
    const std::string error = std::strerror(errno);
    // errno is copied before abandon, whose calls could change it.
    abandon(*process);
    return Failure{"Failed to get PTY reader: " + error};
  }
  std::shared_ptr<PtyWriter> writer;
  try {
    writer = std::make_shared<PtyWriter>(std::move(pair->master));
  } catch (const std::exception& error) {
    abandon(*process);
    return Failure{std::string("Failed to get PTY writer: ") + error.what()};
  }

  // The id is taken outside the lock; the atomic counter alone keeps ids distinct.
  const uint64_t session_id = state.value.session_counter.fetch_add(1);
  {
    std::lock_guard lock(state.mutex);
    // The session is recorded before its stream starts, and if starting fails it is erased again
    // below.
    state.value.sessions.emplace(session_id, PtySession{shell, cwd, writer, process});
  }

  try {
    // On a throw the session is undone and the shell ended, so no entry outlives a stream that
    // never started.
    state.value.streams.start(app.events(), session_id, std::move(reader), process);
  } catch (const std::exception& error) {
    {
      std::lock_guard lock(state.mutex);
      state.value.sessions.erase(session_id);
    }
    abandon(*process);
    return Failure{std::string("Failed to get PTY reader: ") + error.what()};
  }

  print_line(ConsoleStream::Out, fmt::format("✅ Shell session {} started: {} in {}", session_id, shell, cwd));
  return SpawnShellResponse{session_id, shell, cwd};
}

morvane::Result<void> write_to_pty(PtyState& state, uint64_t session_id, std::string_view data) {
  // Decoding happens before the lock is taken, so malformed input fails without touching any
  // session.
  auto bytes = morvane::base64_decode(data);
  if (!bytes) return Failure{"Failed to decode base64 data: " + bytes.error()};

  std::shared_ptr<PtyWriter> writer;
  {
    std::lock_guard lock(state.mutex);
    auto session = state.value.sessions.find(session_id);
    if (session == state.value.sessions.end()) return session_not_found(session_id);
    // The copied writer stays alive after the lock is released, so a slow write does not block
    // other commands and is not cut short by kill_pty erasing the session; it ends through close()
    // instead.
    writer = session->second.writer;
  }
  if (auto written = writer->write(*bytes); !written) return Failure{"Failed to write to PTY: " + written.error()};
  return {};
}

morvane::Result<void> resize_pty(PtyState& state, uint64_t session_id, uint16_t cols, uint16_t rows) {
  std::lock_guard lock(state.mutex);
  auto session = state.value.sessions.find(session_id);
  if (session == state.value.sessions.end()) return session_not_found(session_id);
  // The resize runs under the lock, so the session cannot be erased and its master closed
  // meanwhile.
  if (auto resized = resize_terminal(session->second.writer->master_fd(), WindowSize{rows, cols}); !resized) {
    return Failure{"Failed to resize PTY: " + resized.error()};
  }
  return {};
}

morvane::Result<void> kill_pty(PtyState& state, uint64_t session_id) {
  std::lock_guard lock(state.mutex);
  auto session = state.value.sessions.find(session_id);
  if (session == state.value.sessions.end()) return session_not_found(session_id);
  // Hang up instead of ending the input: a half-typed line is dropped, not
  // run. The shell gets the hang-up signal, and the terminal itself hangs up
  // once both descriptors of the master end are closed: the reader's now, the
  // session's with the session, or after a write still waiting on the
  // terminal has returned (it ends now). A shell that was between taking the
  // signal and its next read then reads end of input instead of waiting for
  // input that never comes.
  session->second.writer->close();
  session->second.process->hang_up(session->second.writer->master_fd());
  state.value.streams.hang_up(session_id);
  // Erasing drops the session's reference to the writer; the master closes once no running write
  // still holds it.
  state.value.sessions.erase(session);
  print_line(ConsoleStream::Out, fmt::format("🛑 Killed PTY session {}", session_id));
  return {};
}

}  // namespace shell::pty
