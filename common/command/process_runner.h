// Runs one command (or a short pipeline of commands) for a tool call: each
// stage in its own session and process group, standard input from /dev/null,
// descriptors above 2 never inherited, a time-out that kills the whole groups,
// and both outputs captured within fixed bounds.
//
// Thread: every function here may be called from any thread at once; a run
// blocks the calling thread until the command ends or its time-out passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/client.h"
#include "common/result.h"

namespace morvane::command {

//! Characters (code points) kept of each output stream in a tool result.
inline constexpr std::size_t kMaxOutputChars = 50'000;
//! Characters kept at each end of a longer output: half the maximum less 50.
inline constexpr std::size_t kOutputEndChars = kMaxOutputChars / 2 - 50;

inline constexpr std::chrono::seconds kDefaultTimeout{60};
inline constexpr std::chrono::seconds kMinTimeout{1};
inline constexpr std::chrono::seconds kMaxTimeout{300};

//! "\n\n... [Output truncated: 60000 chars total, showing first and last 24950 chars] ...\n\n"
std::string truncation_marker(std::size_t total_chars, std::size_t end_chars = kOutputEndChars);

//! "\n\n... [Output cut at 64 MiB: the command wrote more, so reading stopped
//! there and the command was stopped] ...\n\n"
std::string cut_marker(std::size_t max_bytes);

//! Collects one output stream as it is read: decodes UTF-8 (each invalid
//! sequence becomes U+FFFD), counts characters, and keeps only a head and a
//! rolling tail, so memory stays bounded however much the command writes.
class OutputCapture {
 public:
  //! `max_bytes`: the most that will ever be appended. When `max_chars` is
  //! at least that, the output can never be shortened (a character takes at
  //! least one byte) and no tail is kept beside the head.
  explicit OutputCapture(std::size_t max_chars = kMaxOutputChars, std::size_t max_bytes = SIZE_MAX);

  void append(std::string_view bytes);
  //! Ends the stream: an incomplete sequence left at the end becomes U+FFFD.
  void finish();

  //! The whole output when it has at most `max_chars` characters, else the
  //! first and last characters around the truncation marker.
  std::string text() const;
  std::size_t total_chars() const { return total_chars_; }
  //! Bytes held now; never more than `capacity_bytes()`.
  std::size_t held_bytes() const { return head_.size() + tail_.size(); }
  std::size_t capacity_bytes() const;

 private:
  void emit_ascii(const char* data, std::size_t size);
  void emit_code_point(std::string_view encoded);
  void emit_replacement() { emit_code_point("\xEF\xBF\xBD"); }
  void push_tail(const char* data, std::size_t size);

  std::size_t max_chars_;
  bool keeps_tail_;
  std::size_t end_chars_;
  std::size_t tail_keep_bytes_;
  std::string head_;  // the first max_chars_ characters
  std::size_t head_chars_ = 0;
  std::string tail_;  // at least the last end_chars_ characters, whole ones
  std::size_t total_chars_ = 0;
  std::string pending_;  // an incomplete UTF-8 sequence
  std::size_t pending_length_ = 0;
};

//! The address space every helper program (kubectl, aws, az, gcloud, an
//! approved shell command and all it starts) may take, each process counted
//! as the kernel counts it (RLIMIT_AS): past it an allocation fails and the
//! program ends. Set well above what a Go or Java program reserves at start:
//! kubectl holds about 1.3 GiB of address space before it reads anything and
//! reserves 4 GiB more (and says so on every run when it cannot), which
//! leaves it near 2.7 GiB for what it reads.
inline constexpr std::size_t kHelperMemoryBytes = 8ull * 1024 * 1024 * 1024;

//! kHelperMemoryBytes; a development build may name a smaller bound in
//! MiB in MORVANE_TEST_HELPER_MEMORY_MIB (at least 64).
std::size_t helper_memory_bytes();

//! "kubectl used more than 8192 MiB and was stopped." for the program
//! `program` (a path or a name) and the bound `bytes`; a shell's is told as
//! "The command used more than ...".
std::string memory_bound_text(std::string_view program, std::size_t bytes);

//! Resource limits set (setrlimit) in each stage's process before it starts
//! its program; zero leaves a limit as the worker's.
struct ResourceLimits {
  std::size_t address_space_bytes = 0;
  std::size_t cpu_seconds = 0;
  //! The largest file a stage may write; 0 forbids writing any file
  //! (writes to pipes and devices are not files).
  std::size_t file_size_bytes = 0;
  std::size_t open_files = 0;
  //! Processes of the user, counted as the kernel counts them (threads
  //! included, every process of the user on the machine).
  std::size_t processes = 0;
};

//! A descriptor of the caller's that the first stage receives open as
//! descriptor `number` (3 and up); the caller keeps and closes its own.
struct PassedDescriptor {
  int fd = -1;
  int number = 3;
};

struct RunRequest {
  //! One argv per stage; stage N's standard output feeds stage N+1. A
  //! program named without a slash is looked up in the system's folders
  //! (helper_program), never on the worker's PATH. Standard error of every
  //! stage is captured.
  std::vector<std::vector<std::string>> pipeline;
  //! Clamped to kMinTimeout..kMaxTimeout.
  std::chrono::seconds timeout = kDefaultTimeout;
  //! Empty: the worker's own working directory.
  std::string working_directory;
  //! Set in every stage's environment on top of the worker's own.
  std::vector<std::pair<std::string, std::string>> environment = {};
  //! Standard output is kept whole up to this many characters (a command
  //! tool's answer); a caller that parses the output whole asks for more.
  std::size_t max_output_chars = kMaxOutputChars;
  //! Standard output is read up to this many bytes, a call's limit: past
  //! it reading stops, the command is stopped (its groups killed) and the
  //! outcome says the output was cut.
  std::size_t max_output_bytes = http::kDefaultMaxAnswerBytes;
  //! When given, every stage starts with these limits and with exactly
  //! `environment` as its environment (nothing of the worker's own).
  std::optional<ResourceLimits> limits = std::nullopt;
  //! Descriptors the first stage receives beside its standard ones (only
  //! for a run with `limits`).
  std::vector<PassedDescriptor> passed_descriptors = {};
  //! When given, the first stage receives the write end of a further pipe as
  //! this descriptor, and what it writes there comes back in
  //! RunOutcome::status_text (a starter such as bubblewrap reports on it).
  std::optional<int> status_descriptor = std::nullopt;
};

struct RunOutcome {
  bool timed_out = false;
  //! The last stage's exit code; 128 + signal number when a signal ended it.
  int exit_code = 0;
  std::string stdout_text;  // shortened as OutputCapture::text()
  //! Standard output held more than `max_output_chars`: the text is shortened.
  bool stdout_truncated = false;
  //! Standard output went past `max_output_bytes`: what was read up to there
  //! is kept, followed by cut_marker(), and the command was stopped (so
  //! `exit_code` tells of that stop, not of the command's own end).
  bool stdout_cut = false;
  std::string stderr_text;
  //! What the first stage wrote on RunRequest::status_descriptor.
  std::string status_text;
  //! A stage ran out of its address space (its own words say so, and it
  //! ended with a failure): `memory_text` tells it in memory_bound_text's
  //! words, naming the first stage's program.
  bool memory_exceeded = false;
  std::string memory_text;
  //! For a kubectl run: the origins ("https://host:port") kubectl asked to
  //! reach besides its cluster's server, which its proxy refused, so that
  //! nothing of the run (no credential) went there.
  std::vector<std::string> refused_connections;
};

//! Runs the pipeline and waits for it. Each program is found by
//! helper_program (the system's folders, never PATH) and runs under a guard
//! of its own that kills its process group when the worker goes away, killed
//! included. Without `limits` every stage gets helper_memory_bytes() of
//! address space. At the time-out every stage's process group gets SIGTERM,
//! then SIGKILL after a short grace. When the command ends, anything it left
//! running in those groups is killed too. A failure is a command that could
//! not be started (its text names the cause). A run of kubectl (its first
//! stage) reaches only its cluster's server: see kubectl_guard.h.
Result<RunOutcome> run_command(const RunRequest& request);

//! The time-out of a tool call: `requested` seconds when positive, else
//! kDefaultTimeout; never below kMinTimeout nor above kMaxTimeout.
std::chrono::seconds clamp_timeout(double requested);

}  // namespace morvane::command
