#include "common/command/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/command/development_hooks.h"
#include "common/command/kubectl_guard.h"
#include "common/command/system_programs.h"
#include "common/process.h"
#include "common/unique_fd.h"

extern char** environ;

namespace morvane::command {

namespace {

// What the group gets between SIGTERM and SIGKILL at a time-out.
constexpr auto kTerminateGrace = std::chrono::milliseconds(500);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxStatusBytes = 64 * 1024;
// Passed descriptors are copied to this number or above before the fork.
constexpr int kPassedCopyFloor = 100;
// A resource limit left as the worker's.
constexpr std::size_t kUnlimited = SIZE_MAX;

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

std::string cut_marker(std::size_t max_bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string size = max_bytes % kMiB == 0 ? std::to_string(max_bytes / kMiB) + " MiB"
                                                 : std::to_string(max_bytes) + " bytes";
  return "\n\n... [Output cut at " + size +
         ": the command wrote more, so reading stopped there and the command was stopped] ...\n\n";
}

OutputCapture::OutputCapture(std::size_t max_chars, std::size_t max_bytes)
    : max_chars_(max_chars),
      keeps_tail_(max_chars < max_bytes),
      end_chars_(max_chars / 2 > 50 ? max_chars / 2 - 50 : max_chars / 2),
      tail_keep_bytes_(keeps_tail_ ? end_chars_ * 4 : 0) {}

std::size_t OutputCapture::capacity_bytes() const { return max_chars_ * 4 + 2 * tail_keep_bytes_ + kReadChunk; }

void OutputCapture::push_tail(const char* data, std::size_t size) {
  if (!keeps_tail_) return;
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

std::size_t helper_memory_bytes() {
  if (const auto mib = development_hook("MORVANE_TEST_HELPER_MEMORY_MIB")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(mib->c_str(), &end, 10);
    if (end != mib->c_str() && *end == '\0' && value >= 64 && value <= 1024 * 1024) return value * 1024 * 1024;
  }
  return kHelperMemoryBytes;
}

std::string memory_bound_text(std::string_view program, std::size_t bytes) {
  const auto slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  // A shell's command line is the user's command, not the shell's.
  const std::string who = name == "sh" || name == "bash" ? std::string("The command") : std::string(name);
  return who + " used more than " + std::to_string(bytes / (1024 * 1024)) +
         " MiB and was stopped.";
}

namespace {

// Whether a failed program's standard error tells that an allocation failed
// (Go, Python, C++ and C runtimes each say it their way).
bool ran_out_of_memory(std::string_view errors) {
  for (std::string_view words : {"fatal error: runtime: out of memory", "fatal error: out of memory",
                                 "runtime: out of memory: cannot allocate", "failed to reserve page summary memory",
                                 "MemoryError", "std::bad_alloc", "Cannot allocate memory",
                                 "java.lang.OutOfMemoryError", "Could not reserve enough space"}) {
    if (errors.find(words) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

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
    // A descriptor that becomes readable when the stage ends, so that the
    // wait for it is a poll, not a sleep; -1 where the kernel has none.
    pidfds_.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  //! The descriptors of the stages still running; false when one of them
  //! has none (the caller then wakes now and then to look).
  bool running_descriptors(std::vector<pollfd>& fds) const {
    for (std::size_t stage = 0; stage < pids_.size(); ++stage) {
      if (statuses_[stage] >= 0) continue;
      if (!pidfds_[stage]) return false;
      fds.push_back(pollfd{pidfds_[stage].get(), POLLIN, 0});
    }
    return true;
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
  std::vector<UniqueFd> pidfds_;
};

// Whoever asked the guard of a stage to end the stage's whole group: the
// worker's death (the guard's parent-death signal).
constexpr int kWorkerGone = SIGUSR2;

// Starts one stage: fork a guard, which leads a session and process group of
// its own and starts the program in it. The guard ends with the program,
// with the program's status (128 + signal when a signal ended it), and when
// the worker goes away for any reason (killed included) the kernel tells the
// guard, which kills its whole group: no helper outlives the worker. The
// program itself dies with its guard. Between fork and exec only calls that
// are safe after a fork in a threaded process (dup2, setsid, prctl, chdir,
// setrlimit, sigwaitinfo, waitpid, kill, execve); everything else is made
// before the fork. With `exact_environment` the program gets exactly
// `environment`, else the worker's own with `environment` on top.
Result<pid_t> spawn_stage(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                          const std::string& working_directory,
                          const std::vector<std::pair<std::string, std::string>>& environment,
                          bool exact_environment, const ResourceLimits& limits,
                          const std::vector<PassedDescriptor>& passed) {
  if (argv.empty() || argv.front().empty()) return Failure{"no program to run"};
  const auto program = helper_program(argv.front());
  if (!program) return Failure{argv.front() + ": " + std::strerror(ENOENT)};
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries;
  if (exact_environment) {
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  } else {
    entries = environment_with(environment);
  }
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
                         {RLIMIT_FSIZE, limits.file_size_bytes, limits.file_size_bytes != kUnlimited},
                         {RLIMIT_NOFILE, limits.open_files, limits.open_files > 0},
                         {RLIMIT_NPROC, limits.processes, limits.processes > 0},
                         {RLIMIT_CORE, 0, exact_environment}};
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return Failure{std::string("cannot create a pipe: ") + std::strerror(errno)};
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);
  const int null_fd = in_fd >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t worker = ::getpid();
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
    // The guard. Every signal waits until it asks for it: the time-out's
    // SIGTERM is the program's to handle, and the guard only ever dies of
    // SIGKILL (which ends the program with it).
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    if (::setsid() < 0) fail(errno);
    // The program's end must leave a status to wait for, whatever the
    // worker does with SIGCHLD.
    ::signal(SIGCHLD, SIG_DFL);
    if (::prctl(PR_SET_PDEATHSIG, kWorkerGone) != 0) fail(errno);
    if (::getppid() != worker) ::_exit(137);  // the worker is already gone
    const pid_t guard = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) fail(errno);
    if (child == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != guard) ::_exit(137);
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, kWorkerGone}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(in_fd >= 0 ? in_fd : null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
      if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) fail(errno);
      for (const auto& limit : table) {
        if (!limit.set) continue;
        const rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
        if (::setrlimit(limit.resource, &value) != 0) fail(errno);
      }
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      // The passed descriptors were moved above every number they go to.
      for (const auto& descriptor : passed) {
        if (::dup2(descriptor.fd, descriptor.number) < 0) fail(errno);
      }
      ::execve(program->c_str(), args.data(), env.data());
      fail(errno);
    }
    // The guard holds nothing of the run's: the pipes close when the
    // program's ends do.
    ::close_range(0, ~0U, 0);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, kWorkerGone);
    while (true) {
      const int sig = ::sigwaitinfo(&wanted, nullptr);
      if (sig == kWorkerGone) {
        ::kill(0, SIGKILL);  // the whole group, the guard with it
        ::_exit(137);
      }
      if (sig != SIGCHLD) continue;
      int status = 0;
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended != child) continue;
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : std::min(255, 128 + WTERMSIG(status)));
    }
  }
  if (null_fd >= 0) ::close(null_fd);
  error_write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return Failure{argv.front() + ": " + std::strerror(child_error)};
  }
  return pid;
}

// Reads what is ready on `fd` into `capture`, never more than `room` bytes
// (one more is asked for, to learn whether the output goes on); closes the
// descriptor at end of file or on an error. Returns the bytes read, which is
// `room` + 1 when the output went past it (that byte is not kept).
std::size_t drain(UniqueFd& fd, OutputCapture& capture, std::string& buffer, std::size_t room = SIZE_MAX) {
  const std::size_t wanted = room < buffer.size() ? room + 1 : buffer.size();
  const ssize_t got = ::read(fd.get(), buffer.data(), wanted);
  if (got > 0) {
    const auto read = static_cast<std::size_t>(got);
    capture.append(std::string_view(buffer.data(), std::min(read, room)));
    return read;
  }
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
  return 0;
}

// Reads what is ready on the status pipe, keeping at most kMaxStatusBytes.
void drain_status(UniqueFd& fd, std::string& text, std::string& buffer) {
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got > 0) {
    text.append(buffer.data(), std::min(static_cast<std::size_t>(got), kMaxStatusBytes - std::min(text.size(), kMaxStatusBytes)));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

}  // namespace

static Result<RunOutcome> run_pipeline(const RunRequest& request) {
  if (request.pipeline.empty()) return Failure{"no program to run"};
  const auto timeout = std::clamp(request.timeout, kMinTimeout, kMaxTimeout);

  auto out_pipe = make_pipe();
  if (!out_pipe) return Failure{out_pipe.error()};
  auto err_pipe = make_pipe();
  if (!err_pipe) return Failure{err_pipe.error()};
  std::optional<Pipe> status_pipe;
  if (request.status_descriptor) {
    auto made = make_pipe();
    if (!made) return Failure{made.error()};
    status_pipe = std::move(*made);
  }
  // The first stage's further descriptors, each first copied above every
  // number they go to, so that one dup2 cannot overwrite another's source.
  std::vector<UniqueFd> passed_copies;
  std::vector<PassedDescriptor> passed;
  auto pass = [&](int fd, int number) -> bool {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kPassedCopyFloor);
    if (copy < 0) return false;
    passed_copies.emplace_back(copy);
    passed.push_back({copy, number});
    return true;
  };
  for (const auto& descriptor : request.passed_descriptors) {
    if (!pass(descriptor.fd, descriptor.number)) return Failure{std::string("cannot pass a descriptor: ") + std::strerror(errno)};
  }
  if (status_pipe && !pass(status_pipe->write_end.get(), *request.status_descriptor)) {
    return Failure{std::string("cannot pass a descriptor: ") + std::strerror(errno)};
  }

  // A helper program keeps the worker's memory bound; a caller's limits
  // (walls of their own) stand as given.
  ResourceLimits limits;
  if (request.limits) {
    limits = *request.limits;
  } else {
    limits.address_space_bytes = helper_memory_bytes();
    limits.file_size_bytes = kUnlimited;
  }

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
                           request.working_directory, request.environment, request.limits.has_value(), limits,
                           stage == 0 ? passed : std::vector<PassedDescriptor>{});
    if (!pid) return Failure{pid.error()};
    group.add(*pid);
    previous_read = std::move(link.read_end);
  }
  previous_read.reset();
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  passed_copies.clear();
  UniqueFd status_fd;
  if (status_pipe) {
    status_pipe->write_end.reset();
    status_fd = std::move(status_pipe->read_end);
  }

  OutputCapture out(request.max_output_chars, request.max_output_bytes);
  OutputCapture err;
  std::size_t out_bytes = 0;
  bool out_cut = false;
  std::string status_text;
  std::string buffer(kReadChunk, '\0');
  UniqueFd out_fd = std::move(out_pipe->read_end);
  UniqueFd err_fd = std::move(err_pipe->read_end);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  std::vector<pollfd> fds;
  while (true) {
    exited = exited || group.poll_exits();
    if (exited && !out_fd && !err_fd && !status_fd) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    fds.clear();
    if (out_fd) fds.push_back(pollfd{out_fd.get(), POLLIN, 0});
    if (err_fd) fds.push_back(pollfd{err_fd.get(), POLLIN, 0});
    if (status_fd) fds.push_back(pollfd{status_fd.get(), POLLIN, 0});
    // The stages' ends wake the wait too; without their descriptors, it
    // wakes often to look.
    if (!exited && !group.running_descriptors(fds)) wait = std::min(wait, std::chrono::milliseconds(20));
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()) + 1);
    if (ready <= 0) continue;
    for (const auto& entry : fds) {
      if (entry.revents == 0) continue;
      if (out_fd && entry.fd == out_fd.get()) {
        const std::size_t room = request.max_output_bytes - out_bytes;
        out_bytes += drain(out_fd, out, buffer, room);
        if (out_bytes > request.max_output_bytes) {
          // Past the call's limit: what was read stays, the rest is never
          // read, and the command is not left writing into a closed pipe.
          out_cut = true;
          out_fd.reset();
          group.kill_all(SIGKILL);
        }
      } else if (err_fd && entry.fd == err_fd.get()) drain(err_fd, err, buffer);
      else if (status_fd && entry.fd == status_fd.get()) drain_status(status_fd, status_text, buffer);
    }
  }

  RunOutcome outcome;
  if (!(exited && !out_fd && !err_fd && !status_fd)) {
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
  outcome.stdout_cut = out_cut;
  if (out_cut) outcome.stdout_text += cut_marker(request.max_output_bytes);
  outcome.stderr_text = err.text();
  outcome.status_text = std::move(status_text);
  if (outcome.exit_code != 0 && !out_cut && limits.address_space_bytes > 0 &&
      ran_out_of_memory(outcome.stderr_text)) {
    outcome.memory_exceeded = true;
    outcome.memory_text = memory_bound_text(request.pipeline.front().front(), limits.address_space_bytes);
  }
  return outcome;
}

Result<RunOutcome> run_command(const RunRequest& request) {
  if (request.limits || !runs_kubectl(request)) return run_pipeline(request);
  // kubectl reaches its cluster through a proxy of its own, and nowhere else.
  RunRequest guarded = request;
  auto guard = guard_kubectl(guarded);
  if (!guard) return Failure{guard.error()};
  auto outcome = run_pipeline(guarded);
  if (outcome && guard->proxy) outcome->refused_connections = guard->proxy->refused();
  return outcome;
}

}  // namespace morvane::command
