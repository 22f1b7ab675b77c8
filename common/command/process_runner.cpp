#include "common/command/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/process.h"
#include "common/unique_fd.h"

extern char** environ;

namespace morvane::command {

namespace {

// What the group gets between SIGTERM and SIGKILL at a time-out.
constexpr auto kTerminateGrace = std::chrono::milliseconds(500);
constexpr std::size_t kReadChunk = 64 * 1024;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow the bytes in `pending` (the lead byte narrows the
// range of the second byte: no overlong forms, surrogates or values past
// U+10FFFF).
bool may_follow(const std::string& pending, unsigned char byte) {
  if (!is_continuation(byte)) return false;
  if (pending.size() != 1) return true;
  switch (static_cast<unsigned char>(pending[0])) {
    case 0xE0: return byte >= 0xA0;
    case 0xED: return byte <= 0x9F;
    case 0xF0: return byte >= 0x90;
    case 0xF4: return byte <= 0x8F;
    default: return true;
  }
}

// Length of the leading run of ASCII bytes, eight at a time where it can.
std::size_t ascii_run(const char* data, std::size_t size) {
  std::size_t index = 0;
  while (index + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + index, 8);
    if (word & 0x8080808080808080ULL) break;
    index += 8;
  }
  while (index < size && (static_cast<unsigned char>(data[index]) & 0x80) == 0) ++index;
  return index;
}

}  // namespace

std::string truncation_marker(std::size_t total_chars, std::size_t end_chars) {
  return "\n\n... [Output truncated: " + std::to_string(total_chars) + " chars total, showing first and last " +
         std::to_string(end_chars) + " chars] ...\n\n";
}

OutputCapture::OutputCapture(std::size_t max_chars)
    : max_chars_(max_chars),
      end_chars_(max_chars / 2 > 50 ? max_chars / 2 - 50 : max_chars / 2),
      tail_keep_bytes_(end_chars_ * 4) {}

std::size_t OutputCapture::capacity_bytes() const { return max_chars_ * 4 + 2 * tail_keep_bytes_ + kReadChunk; }

void OutputCapture::push_tail(const char* data, std::size_t size) {
  if (size >= tail_keep_bytes_) {
    tail_.assign(data + (size - tail_keep_bytes_), tail_keep_bytes_);
  } else {
    tail_.append(data, size);
  }
  // Trimmed in batches so that appending stays cheap; text() drops a partial
  // character left at the front.
  if (tail_.size() > 2 * tail_keep_bytes_) tail_.erase(0, tail_.size() - tail_keep_bytes_);
}

void OutputCapture::emit_ascii(const char* data, std::size_t size) {
  if (head_chars_ < max_chars_) {
    const std::size_t taken = std::min(size, max_chars_ - head_chars_);
    head_.append(data, taken);
    head_chars_ += taken;
  }
  total_chars_ += size;
  push_tail(data, size);
}

void OutputCapture::emit_code_point(std::string_view encoded) {
  if (head_chars_ < max_chars_) {
    head_.append(encoded);
    ++head_chars_;
  }
  ++total_chars_;
  push_tail(encoded.data(), encoded.size());
}

void OutputCapture::append(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[index]);
    if (!pending_.empty()) {
      if (!may_follow(pending_, byte)) {
        // The sequence broke off: it stands for one U+FFFD, and this byte is
        // read afresh.
        pending_.clear();
        emit_replacement();
        continue;
      }
      pending_.push_back(static_cast<char>(byte));
      ++index;
      if (pending_.size() == pending_length_) {
        emit_code_point(pending_);
        pending_.clear();
      }
      continue;
    }
    if (byte < 0x80) {
      const std::size_t run = ascii_run(bytes.data() + index, bytes.size() - index);
      emit_ascii(bytes.data() + index, run);
      index += run;
      continue;
    }
    pending_length_ = sequence_length(byte);
    ++index;
    if (pending_length_ == 0) {
      emit_replacement();
    } else {
      pending_.assign(1, static_cast<char>(byte));
    }
  }
}

void OutputCapture::finish() {
  if (!pending_.empty()) {
    pending_.clear();
    emit_replacement();
  }
}

std::string OutputCapture::text() const {
  if (total_chars_ <= max_chars_) return head_;
  // First end_chars_ characters of the head.
  std::size_t head_end = 0;
  for (std::size_t chars = 0; head_end < head_.size() && chars < end_chars_; ++chars) {
    ++head_end;
    while (head_end < head_.size() && is_continuation(static_cast<unsigned char>(head_[head_end]))) ++head_end;
  }
  // Last end_chars_ characters of the tail, which holds whole characters
  // except perhaps at its front.
  std::size_t tail_start = tail_.size();
  for (std::size_t chars = 0; tail_start > 0 && chars < end_chars_; ++chars) {
    --tail_start;
    while (tail_start > 0 && is_continuation(static_cast<unsigned char>(tail_[tail_start]))) --tail_start;
  }
  while (tail_start < tail_.size() && is_continuation(static_cast<unsigned char>(tail_[tail_start]))) ++tail_start;
  return head_.substr(0, head_end) + truncation_marker(total_chars_, end_chars_) + tail_.substr(tail_start);
}

std::chrono::seconds clamp_timeout(double requested) {
  if (std::isnan(requested) || requested == 0) return kDefaultTimeout;
  if (requested <= static_cast<double>(kMinTimeout.count())) return kMinTimeout;
  if (requested >= static_cast<double>(kMaxTimeout.count())) return kMaxTimeout;
  return std::chrono::seconds(static_cast<long>(std::ceil(requested)));
}

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failure{std::string("cannot create a pipe: ") + std::strerror(errno)};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns the started stages, each the leader of its own session and process
// group (a process group cannot span sessions): whatever happens, every group
// is killed and every stage reaped before the run returns.
class Group {
 public:
  ~Group() {
    kill_all(SIGKILL);
    for (std::size_t stage = 0; stage < pids_.size(); ++stage) reap(stage, true);
  }

  void add(pid_t pid) {
    pids_.push_back(pid);
    statuses_.push_back(-1);
  }
  void kill_all(int signal) const {
    for (pid_t pid : pids_) ::kill(-pid, signal);
  }

  // Reaps what has ended; answers whether every stage has.
  bool poll_exits() {
    bool all = true;
    for (std::size_t stage = 0; stage < pids_.size(); ++stage) all = reap(stage, false) && all;
    return all;
  }

  int last_status() const { return statuses_.empty() ? -1 : statuses_.back(); }

 private:
  bool reap(std::size_t stage, bool block) {
    if (statuses_[stage] >= 0) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pids_[stage], &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got < 0) {
      statuses_[stage] = 255;
      return true;
    }
    statuses_[stage] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  std::vector<pid_t> pids_;
  std::vector<int> statuses_;
};

// The program `name` names: itself when it holds a slash, else the first
// executable file of that name on the worker's PATH.
std::optional<std::string> program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Starts a stage under `limits` with exactly `environment`: fork, then in the
// child only calls that are safe after a fork in a threaded process (dup2,
// setsid, chdir, setrlimit, execve), everything prepared before the fork.
Result<pid_t> spawn_limited_stage(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                                  const std::string& working_directory,
                                  const std::vector<std::pair<std::string, std::string>>& environment,
                                  const ResourceLimits& limits) {
  const auto program = program_path(argv.front());
  if (!program) return Failure{argv.front() + ": " + std::strerror(ENOENT)};
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> env;
  for (auto& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  struct Limit {
    int resource;
    std::size_t value;
    bool set;
  };
  const Limit table[] = {{RLIMIT_AS, limits.address_space_bytes, limits.address_space_bytes > 0},
                         {RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds > 0},
                         {RLIMIT_FSIZE, limits.file_size_bytes, true},
                         {RLIMIT_NOFILE, limits.open_files, limits.open_files > 0},
                         {RLIMIT_NPROC, limits.processes, limits.processes > 0},
                         {RLIMIT_CORE, 0, true}};
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return Failure{std::string("cannot create a pipe: ") + std::strerror(errno)};
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);
  const int null_fd = in_fd >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (null_fd >= 0) ::close(null_fd);
    return Failure{std::string("cannot start a process: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    auto fail = [&](int code) {
      const int value = code;
      [[maybe_unused]] auto ignored = ::write(error_write.get(), &value, sizeof value);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
    if (::setsid() < 0) fail(errno);
    if (::dup2(in_fd >= 0 ? in_fd : null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) fail(errno);
    for (const auto& limit : table) {
      if (!limit.set) continue;
      const rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
      if (::setrlimit(limit.resource, &value) != 0) fail(errno);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program->c_str(), args.data(), env.data());
    fail(errno);
  }
  if (null_fd >= 0) ::close(null_fd);
  error_write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return Failure{argv.front() + ": " + std::strerror(child_error)};
  }
  return pid;
}

Result<pid_t> spawn_stage(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                          const std::string& working_directory,
                          const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::optional<ResourceLimits>& limits) {
  if (argv.empty() || argv.front().empty()) return Failure{"no program to run"};
  if (limits) return spawn_limited_stage(argv, in_fd, out_fd, err_fd, working_directory, environment, *limits);
  SpawnOptions options;
  options.argv = argv;
  options.stdin_fd = in_fd;
  options.stdout_fd = out_fd;
  options.stderr_fd = err_fd;
  options.working_dir = working_directory;
  options.env = environment;
  options.new_session = true;
  auto pid = spawn_process(options);
  if (!pid) return Failure{argv.front() + ": " + pid.error()};
  return pid;
}

// Reads what is ready on `fd` into `capture`; closes the descriptor at end of
// file or on an error.
void drain(UniqueFd& fd, OutputCapture& capture, std::string& buffer) {
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got > 0) {
    capture.append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

}  // namespace

Result<RunOutcome> run_command(const RunRequest& request) {
  if (request.pipeline.empty()) return Failure{"no program to run"};
  const auto timeout = std::clamp(request.timeout, kMinTimeout, kMaxTimeout);

  auto out_pipe = make_pipe();
  if (!out_pipe) return Failure{out_pipe.error()};
  auto err_pipe = make_pipe();
  if (!err_pipe) return Failure{err_pipe.error()};

  Group group;
  UniqueFd previous_read;  // the read end that feeds the next stage
  for (std::size_t stage = 0; stage < request.pipeline.size(); ++stage) {
    const bool last = stage + 1 == request.pipeline.size();
    Pipe link;
    if (!last) {
      auto made = make_pipe();
      if (!made) return Failure{made.error()};
      link = std::move(*made);
    }
    const int out_fd = last ? out_pipe->write_end.get() : link.write_end.get();
    auto pid = spawn_stage(request.pipeline[stage], previous_read.get(), out_fd, err_pipe->write_end.get(),
                           request.working_directory, request.environment, request.limits);
    if (!pid) return Failure{pid.error()};
    group.add(*pid);
    previous_read = std::move(link.read_end);
  }
  previous_read.reset();
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();

  OutputCapture out(request.max_output_chars);
  OutputCapture err;
  std::string buffer(kReadChunk, '\0');
  UniqueFd out_fd = std::move(out_pipe->read_end);
  UniqueFd err_fd = std::move(err_pipe->read_end);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  while (true) {
    exited = exited || group.poll_exits();
    if (exited && !out_fd && !err_fd) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Without pipes left to read, wake often to see the stages end.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!out_fd && !err_fd) wait = std::min(wait, std::chrono::milliseconds(20));
    else wait = std::min(wait, std::chrono::milliseconds(200));
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd) fds[count++] = pollfd{out_fd.get(), POLLIN, 0};
    if (err_fd) fds[count++] = pollfd{err_fd.get(), POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(wait.count()) + 1);
    if (ready <= 0) continue;
    for (nfds_t index = 0; index < count; ++index) {
      if (fds[index].revents == 0) continue;
      if (out_fd && fds[index].fd == out_fd.get()) drain(out_fd, out, buffer);
      else if (err_fd && fds[index].fd == err_fd.get()) drain(err_fd, err, buffer);
    }
  }

  RunOutcome outcome;
  if (!(exited && !out_fd && !err_fd)) {
    // Out of time: the stages, or something they left holding the pipes.
    outcome.timed_out = true;
    group.kill_all(SIGTERM);
    const auto grace_end = Clock::now() + kTerminateGrace;
    while (!group.poll_exits() && Clock::now() < grace_end) ::usleep(10'000);
    group.kill_all(SIGKILL);
    return outcome;
  }
  group.kill_all(SIGKILL);  // whatever the command left behind in its group
  out.finish();
  err.finish();
  outcome.exit_code = group.last_status();
  outcome.stdout_text = out.text();
  outcome.stdout_truncated = out.total_chars() > request.max_output_chars;
  outcome.stderr_text = err.text();
  return outcome;
}

}  // namespace morvane::command
