#include "worker/tools/shell_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/command/development_hooks.h"
#include "common/command/process_runner.h"
#include "common/data_dir.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "worker/logging.h"
#include "worker/tools/secret_places.h"

namespace morvane::worker::tools {

namespace fs = std::filesystem;
using namespace ::morvane::command;

namespace {

constexpr std::size_t kOpenFiles = 256;
constexpr std::chrono::seconds kProbeRetry{60};
constexpr std::chrono::seconds kEtcScanLife{30};
// The descriptors bubblewrap is given: its status report, and the filter.
constexpr int kStatusDescriptor = 3;
constexpr int kFilterDescriptor = 4;

// The system's own folders, shown read-only to every walled program.
constexpr std::string_view kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
// The programs that read the working directory when no path is named.
constexpr std::string_view kWorkingDirectoryReaders[] = {"ls", "du", "grep", "find"};

bool within_system(const fs::path& path) {
  return std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders),
                     [&](std::string_view place) { return is_within(path, place); }) ||
         is_within(path, "/etc");
}

// The bubblewrap program: found as any system program; a development build
// may name another (a test of a machine without it).
std::optional<std::string> bwrap_program() {
  if (auto named = development_hook("MORVANE_TEST_BWRAP")) return *named;
  return system_program("bwrap");
}

ResourceLimits walled_limits(std::chrono::seconds timeout) {
  ResourceLimits limits;
  limits.address_space_bytes = kWalledMemoryBytes;
  limits.cpu_seconds = static_cast<std::size_t>(timeout.count());
  limits.file_size_bytes = 0;
  limits.open_files = kOpenFiles;
  // No process limit: the kernel counts it over every thread of the user on
  // the machine, so a browser or an IDE would keep the walls from starting.
  // The filter lets the program start no process at all instead.
  return limits;
}

// The system-call filter of the walled program, as the kernel's BPF program
// bubblewrap loads (--seccomp) before it starts the program; none when it
// cannot be built.
std::optional<std::string> build_filter() {
  std::unique_ptr<void, decltype(&seccomp_release)> context(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!context) return std::nullopt;
  auto deny = [&](const char* name, int error) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) return true;  // not a call of this machine
    return seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(error), number, 0) == 0;
  };
  // One program per call: no process of its own (threads share its memory
  // and its limits). clone3's flags lie in memory the filter cannot read:
  // it answers "not implemented", and the C library falls back to clone.
  for (const char* name : {"fork", "vfork"}) {
    if (!deny(name, EPERM)) return std::nullopt;
  }
  if (!deny("clone3", ENOSYS)) return std::nullopt;
  if (seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                       SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) != 0) {
    return std::nullopt;
  }
  // No Unix socket: a server listening on one may act on what it is sent.
  if (seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                       SCMP_A0(SCMP_CMP_EQ, AF_UNIX)) != 0) {
    return std::nullopt;
  }
  // io_uring runs system calls the filter does not see.
  for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) {
    if (!deny(name, ENOSYS)) return std::nullopt;
  }
  // Nothing that changes what the walls show, reaches another process or
  // the kernel's extensions (the dropped capabilities refuse most of them
  // already).
  for (const char* name :
       {"mount", "umount2", "pivot_root", "chroot", "unshare", "setns", "move_mount", "open_tree", "fsopen",
        "fsmount", "fsconfig", "fspick", "mount_setattr", "ptrace", "process_vm_readv", "process_vm_writev",
        "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key", "kexec_load",
        "kexec_file_load", "init_module", "finit_module", "delete_module", "name_to_handle_at",
        "open_by_handle_at"}) {
    if (!deny(name, EPERM)) return std::nullopt;
  }
  UniqueFd memory(::memfd_create("walls-filter", MFD_CLOEXEC));
  if (!memory || seccomp_export_bpf(context.get(), memory.get()) != 0) return std::nullopt;
  const off_t size = ::lseek(memory.get(), 0, SEEK_CUR);
  if (size <= 0 || ::lseek(memory.get(), 0, SEEK_SET) != 0) return std::nullopt;
  std::string program(static_cast<std::size_t>(size), '\0');
  if (::read(memory.get(), program.data(), program.size()) != size) return std::nullopt;
  return program;
}

const std::optional<std::string>& filter_program() {
  static const std::optional<std::string> program = build_filter();
  return program;
}

// A pipe that holds the filter for one run: bubblewrap reads it to its end.
std::optional<UniqueFd> filter_pipe() {
  const auto& program = filter_program();
  if (!program) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // A few hundred bytes: the pipe's buffer holds them whole.
  if (::write(write_end.get(), program->data(), program->size()) != static_cast<ssize_t>(program->size())) {
    return std::nullopt;
  }
  return read_end;
}

// What /etc must not show: its secret places and every entry not readable
// by all. Walked again at most every kEtcScanLife.
std::vector<fs::path> etc_entries_to_hide() {
  static std::mutex mutex;
  static std::vector<fs::path> hidden;
  static std::optional<std::chrono::steady_clock::time_point> scanned;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!scanned || now - *scanned > kEtcScanLife) {
    // A walk cut short hides all of what it found and the known files.
    hidden = entries_to_hide_below("/etc", true).value_or(std::vector<fs::path>{
        "/etc/shadow", "/etc/gshadow", "/etc/shadow-", "/etc/gshadow-", "/etc/ssl/private", "/etc/sudoers"});
    scanned = now;
  }
  return hidden;
}

// One path the command names, shown read-only at `dest` (where the program
// looks for it) from `source` (what the gate judged), with what must not be
// seen below it hidden.
struct ShownPath {
  fs::path dest;
  fs::path source;
  std::vector<fs::path> hidden;  // at their place below dest
};

struct WallPlan {
  fs::path working_directory;
  std::vector<ShownPath> shown;
  std::vector<fs::path> hidden_in_etc;
  std::size_t left_out = 0;
  std::size_t hidden_below = 0;
  std::size_t emptied_folders = 0;  // too large to walk: sub-folders shown empty
};

// The mount points that show a secret place at a second name: a bind mount
// (a mount of part of a file system) whose origin counts as such a place,
// as `mount --bind ~/.aws /tmp/x` makes.
std::vector<fs::path> secret_mount_points() {
  std::vector<fs::path> points;
  std::ifstream table("/proc/self/mountinfo");
  // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", spaces in paths as \040.
  auto unescape = [](const std::string& text) {
    std::string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
      if (text[index] == '\\' && index + 3 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(index + 1, 3), nullptr, 8)));
        index += 3;
      } else {
        out.push_back(text[index]);
      }
    }
    return out;
  };
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || root == "/") continue;
    try {
      if (path_names_secret_place(unescape(root), "/", false)) points.emplace_back(unescape(point));
    } catch (const std::exception&) {
      points.emplace_back(unescape(point));
    }
  }
  return points;
}

std::string base_name(const std::string& program) { return fs::path(program).filename().string(); }

// The paths the command names: each word after the program, and the value
// of a `--name=value` word, that names something that exists (relative to
// the working directory); the working directory itself for a program that
// reads it when none is named.
std::vector<fs::path> named_paths(const std::vector<std::string>& argv, const fs::path& base) {
  std::vector<fs::path> paths;
  auto consider = [&](std::string_view word) {
    if (word.empty()) return;
    fs::path path = fs::path(word).is_absolute() ? fs::path(word) : base / word;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) paths.push_back(std::move(path));
  };
  for (std::size_t index = 1; index < argv.size(); ++index) {
    const std::string_view word = argv[index];
    if (word.size() > 2 && word.substr(0, 2) == "--" && word.find('=') != std::string_view::npos) {
      consider(word.substr(word.find('=') + 1));
      continue;
    }
    consider(word);
  }
  const std::string program = base_name(argv.front());
  if (paths.empty() && std::find(std::begin(kWorkingDirectoryReaders), std::end(kWorkingDirectoryReaders), program) !=
                           std::end(kWorkingDirectoryReaders)) {
    paths.push_back(base);
  }
  return paths;
}

WallPlan plan_walls(const std::vector<std::string>& argv, const std::string& working_directory) {
  WallPlan plan;
  std::error_code error;
  fs::path base = working_directory.empty() ? fs::current_path(error) : fs::path(working_directory);
  if (base.is_relative()) base = fs::current_path(error) / base;
  plan.working_directory = base.lexically_normal();
  plan.hidden_in_etc = etc_entries_to_hide();
  const auto mounted_secrets = secret_mount_points();
  for (const auto& path : named_paths(argv, plan.working_directory)) {
    fs::path dest = path.lexically_normal();
    if (!dest.has_filename() && dest.has_relative_path()) dest = dest.parent_path();
    const fs::path source = fs::canonical(path, error);
    if (error) continue;
    // What the walls show anyway, or make themselves as the kernel gives
    // them (the process view, the devices).
    if ((within_system(dest) && within_system(source)) || is_within(dest, "/proc") || is_within(dest, "/dev")) {
      continue;
    }
    // The walls' own check, whatever the rule in front of them said: a
    // secret place, a socket, a device or a file with more than one link
    // is never shown.
    const bool in_secret_mount = std::any_of(mounted_secrets.begin(), mounted_secrets.end(), [&](const fs::path& point) {
      return is_within(dest, point) || is_within(source, point);
    });
    if (in_secret_mount || path_names_secret_place(dest.string(), "", false) ||
        path_names_secret_place(source.string(), "", false)) {
      ++plan.left_out;
      continue;
    }
    ShownPath shown{dest, source, {}};
    if (fs::is_directory(source, error)) {
      auto hidden = entries_to_hide_below(source);
      // Too large to walk: its own entries are shown, its sub-folders empty.
      if (!hidden) {
        hidden = entries_to_hide_below(source, false, true);
        if (hidden) ++plan.emptied_folders;
      }
      if (!hidden) {
        ++plan.left_out;
        continue;
      }
      for (const auto& entry : *hidden) shown.hidden.push_back(dest / entry.lexically_relative(source));
      for (const auto& point : mounted_secrets) {
        if (point != source && is_within(point, source)) shown.hidden.push_back(dest / point.lexically_relative(source));
      }
      plan.hidden_below += shown.hidden.size();
    }
    plan.shown.push_back(std::move(shown));
  }
  // Outer folders first: a path inside one is mounted over it.
  std::stable_sort(plan.shown.begin(), plan.shown.end(), [](const ShownPath& left, const ShownPath& right) {
    return std::distance(left.dest.begin(), left.dest.end()) < std::distance(right.dest.begin(), right.dest.end());
  });
  return plan;
}

void hide(std::vector<std::string>& line, const fs::path& place) {
  struct stat info {};
  if (::lstat(place.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    line.insert(line.end(), {"--tmpfs", place.string(), "--remount-ro", place.string()});
  } else {
    line.insert(line.end(), {"--ro-bind", "/dev/null", place.string()});
  }
}

std::vector<std::string> command_line_of(const std::string& bwrap, const std::vector<std::string>& argv,
                                         const WallPlan& plan) {
  std::vector<std::string> line = {bwrap,         "--die-with-parent", "--new-session", "--unshare-all",
                                   "--cap-drop",  "ALL",               "--json-status-fd",
                                   std::to_string(kStatusDescriptor),  "--seccomp", std::to_string(kFilterDescriptor)};
  // The system's folders: a merged /usr keeps /bin and the rest as links.
  for (std::string_view folder : kSystemFolders) {
    const std::string path(folder);
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) continue;
    if (fs::is_symlink(status)) {
      line.insert(line.end(), {"--symlink", fs::read_symlink(path, error).string(), path});
    } else {
      line.insert(line.end(), {"--ro-bind", path, path});
    }
  }
  line.insert(line.end(), {"--ro-bind", "/etc", "/etc"});
  for (const auto& place : plan.hidden_in_etc) hide(line, place);
  line.insert(line.end(), {"--dev", "/dev"});
  // ps lists the host's processes in the forms the gate allows; every other
  // program sees only its own.
  if (base_name(argv.front()) == "ps") {
    line.insert(line.end(), {"--ro-bind", "/proc", "/proc"});
  } else {
    line.insert(line.end(), {"--proc", "/proc"});
  }
  line.insert(line.end(), {"--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs", "/var/tmp", "--symlink", "../run",
                           "/var/run"});
  line.insert(line.end(), {"--dir", plan.working_directory.string()});
  for (const auto& shown : plan.shown) line.insert(line.end(), {"--ro-bind", shown.source.string(), shown.dest.string()});
  for (const auto& shown : plan.shown) {
    for (const auto& place : shown.hidden) {
      // The host's entry tells its kind: the same below the source.
      struct stat info {};
      const fs::path host = shown.source / place.lexically_relative(shown.dest);
      if (::lstat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        line.insert(line.end(), {"--tmpfs", place.string(), "--remount-ro", place.string()});
      } else {
        line.insert(line.end(), {"--ro-bind", "/dev/null", place.string()});
      }
    }
  }
  // Nothing is written inside the walls either: the private folders and the
  // root are read-only once everything is in place.
  line.insert(line.end(), {"--remount-ro", "/tmp", "--remount-ro", "/run", "--remount-ro", "/var/tmp"});
  line.insert(line.end(), {"--remount-ro", "/", "--clearenv", "--setenv", "PATH", "/usr/bin:/bin:/usr/sbin:/sbin",
                           "--setenv", "LANG", "C.UTF-8", "--setenv", "HOME",
                           process_env()("HOME").value_or("/"), "--chdir", plan.working_directory.string(), "--"});
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

bool says_out_of_memory(const std::string& text) {
  for (const char* words : {"memory exhausted", "Cannot allocate memory", "out of memory", "bad_alloc"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

// The run of `argv` in the walls, or why the walls could not start.
struct WalledOutcome {
  std::optional<RunOutcome> ran;  // the program ran
  std::string failure;            // else: the walls' own failure
  WallPlan plan;
};

WalledOutcome run_in_walls(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                           const std::string& working_directory) {
  WalledOutcome result;
  const auto bwrap = bwrap_program();
  if (!bwrap) {
    result.failure = "bubblewrap (bwrap) is not installed in the system's folders";
    return result;
  }
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    result.failure = "the program is not named by its absolute path";
    return result;
  }
  auto filter = filter_pipe();
  if (!filter) {
    result.failure = "the system-call filter could not be built";
    return result;
  }
  result.plan = plan_walls(argv, working_directory);
  RunRequest request;
  request.pipeline = {command_line_of(*bwrap, argv, result.plan)};
  request.timeout = timeout;
  request.limits = walled_limits(timeout);
  request.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  request.passed_descriptors = {{filter->get(), kFilterDescriptor}};
  request.status_descriptor = kStatusDescriptor;
  auto outcome = run_command(request);
  if (!outcome) {
    result.failure = outcome.error();
    return result;
  }
  // bubblewrap reports the program's exit status on its status descriptor
  // only when the program ran; without that report, what failed was the
  // walls (a mount, the filter, the start of the program), whatever the
  // exit status says.
  if (!outcome->timed_out && outcome->status_text.find("\"exit-code\"") == std::string::npos) {
    result.failure = trim(outcome->stderr_text);
    if (result.failure.empty()) result.failure = "bubblewrap ended with status " + std::to_string(outcome->exit_code);
    return result;
  }
  result.ran = std::move(*outcome);
  return result;
}

// The one line that tells what the walls changed in the answer; "" when
// nothing.
std::string walls_note(const WallPlan& plan, const std::string& output) {
  std::vector<std::string> parts;
  if (plan.left_out > 0) {
    parts.push_back(std::to_string(plan.left_out) +
                    " path(s) the command names are not shown inside the walls (a place that holds saved secrets, a "
                    "socket, a device, a file with more than one link, or a folder too large to check)");
  }
  if (plan.hidden_below > 0) {
    parts.push_back(std::to_string(plan.hidden_below) +
                    " entries below the folders read are hidden (saved secrets, sockets, devices, files with more "
                    "than one link)");
  }
  if (plan.emptied_folders > 0) {
    parts.push_back(std::to_string(plan.emptied_folders) +
                    " folder(s) read are too large to check whole: their sub-folders show empty");
  }
  if (::getuid() != 0 && (output.find(" nobody ") != std::string::npos || output.find(" nogroup ") != std::string::npos)) {
    parts.push_back("files of other users show as nobody/nogroup inside the walls");
  }
  if (parts.empty()) return "";
  std::string note = "The walls changed this answer: ";
  for (std::size_t index = 0; index < parts.size(); ++index) note += (index ? "; " : "") + parts[index];
  return note + ".";
}

std::mutex probe_mutex;
std::string probe_failure;

}  // namespace

std::string memory_limit_text() {
  return "The program was stopped at its memory limit (" + std::to_string(kWalledMemoryBytes / (1024 * 1024)) +
         " MiB).";
}

std::vector<std::string> walled_command_line(const std::vector<std::string>& argv,
                                             const std::string& working_directory) {
  return command_line_of(bwrap_program().value_or("bwrap"), argv, plan_walls(argv, working_directory));
}

bool sandbox_available() {
  static std::optional<bool> known;
  static std::chrono::steady_clock::time_point tried;
  std::lock_guard lock(probe_mutex);
  auto probe = [] {
    const auto program = system_program("true");
    if (!program) return std::string("the program true is not in the system's folders");
    const auto outcome = run_in_walls({*program}, std::chrono::seconds(30), "/");
    if (!outcome.ran) return outcome.failure;
    if (outcome.ran->timed_out) return std::string("a walled program did not end in 30 seconds");
    if (outcome.ran->exit_code != 0) return "a walled program ended with status " + std::to_string(outcome.ran->exit_code);
    return std::string();
  };
  if (development_hook("MORVANE_TEST_BWRAP")) {
    // Another bubblewrap is named for a test: tried afresh, never kept.
    probe_failure = probe();
    return probe_failure.empty();
  }
  const auto now = std::chrono::steady_clock::now();
  if (known && (*known || now - tried < kProbeRetry)) return *known;
  tried = now;
  probe_failure = probe();
  known = probe_failure.empty();
  if (!*known) {
    worker_log().warning("⚠️ The sandbox for unasked commands cannot start, so every command will ask: " +
                         probe_failure);
  }
  return *known;
}

std::string sandbox_failure() {
  std::lock_guard lock(probe_mutex);
  return probe_failure;
}

OrderedJson run_walled(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                       const std::string& working_directory, const std::string& command) {
  OrderedJson result;
  auto walled = run_in_walls(argv, timeout, working_directory);
  if (!walled.ran) {
    result["success"] = false;
    result["error"] = "The walls around the command could not start, so it did not run: " + walled.failure;
    result["command"] = command;
    return result;
  }
  RunOutcome& outcome = *walled.ran;
  if (outcome.timed_out) {
    result["success"] = false;
    result["error"] = "Command timed out after " + std::to_string(timeout.count()) + " seconds";
    result["command"] = command;
    return result;
  }
  std::string stderr_text = std::move(outcome.stderr_text);
  if (outcome.exit_code != 0 && says_out_of_memory(stderr_text)) {
    if (!stderr_text.empty() && stderr_text.back() != '\n') stderr_text += "\n";
    stderr_text += memory_limit_text();
  }
  const std::string note = walls_note(walled.plan, outcome.stdout_text);
  result["success"] = outcome.exit_code == 0;
  result["exit_code"] = outcome.exit_code;
  result["stdout"] = std::move(outcome.stdout_text);
  result["stderr"] = std::move(stderr_text);
  if (!note.empty()) result["note"] = note;
  result["command"] = command;
  return result;
}

}  // namespace morvane::worker::tools
