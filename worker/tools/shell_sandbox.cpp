#include "worker/tools/shell_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/command/development_hooks.h"
#include "common/command/private_directory.h"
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
// The descriptors bubblewrap is given: its status report, and the filter.
constexpr int kStatusDescriptor = 3;
constexpr int kFilterDescriptor = 4;
// The shown objects follow, one descriptor each, within the open files'
// limit.
constexpr int kFirstBoundDescriptor = 5;
// Links followed in one path, as the kernel allows.
constexpr std::size_t kMaxLinkSteps = 40;
// bubblewrap takes at most 9000 arguments.
constexpr std::size_t kMaxBwrapArguments = 8900;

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
  // System V shared memory, message queues and semaphores outlive the
  // mappings the memory limit counts: one segment after another, each
  // mapped and let go, would hold memory past the call's bound.
  for (const char* name : {"shmget", "shmat", "msgget", "semget"}) {
    if (!deny(name, EPERM)) return std::nullopt;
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
// by all (a root worker would read them as their owner), walked afresh for
// each call and never cut: a walk that cannot finish keeps the walls from
// starting.
std::optional<std::vector<fs::path>> etc_entries_to_hide() {
  return entries_to_hide_below("/etc", true, false, {}, SIZE_MAX, false);
}

// An empty read-only file that stands in for each hidden file: a hidden
// file reads empty and lists as a file, never as a device. Made again when
// it has gone (a cleaner of the temporary folder); /dev/null where it cannot
// be made.
std::string hidden_file_stand_in() {
  static std::mutex mutex;
  static std::optional<PrivateDirectory> folder;
  static std::string path;
  std::lock_guard lock(mutex);
  struct stat info {};
  if (!path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) return path;
  folder.reset();
  path.clear();
  auto made = PrivateDirectory::create("morvane-walls-");
  if (!made) return "/dev/null";
  folder.emplace(std::move(*made));
  auto file = folder->write_file("hidden", "");
  if (!file || ::chmod(file->c_str(), 0444) != 0) return "/dev/null";
  path = file->string();
  return path;
}

// A path as the walls found it, one name at a time and never through a link
// the kernel would follow: every link on the way is read and followed by the
// walls themselves, `..` is taken from the folder reached, and the object at
// the end is held open (O_PATH), so that what is judged and then shown is
// that object whatever is renamed or linked later.
struct Reached {
  UniqueFd fd;
  fs::path place;  // where the object stands, without links
  struct stat info {};
  std::vector<fs::path> folders;                             // passed on the way
  std::vector<std::pair<fs::path, std::string>> links;       // (where, target) followed
  bool closed_to_others = false;  // a folder on the way that others may not pass
};

std::optional<Reached> reach(const fs::path& absolute) {
  std::deque<std::string> pending;
  for (const auto& part : absolute.relative_path()) pending.push_back(part.string());
  Reached reached;
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::nullopt;
  fs::path place = "/";
  std::size_t links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (place == "/") continue;
      UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!parent) return std::nullopt;
      current = std::move(parent);
      place = place.parent_path();
      continue;
    }
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return std::nullopt;
    const fs::path next_place = place / name;
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinkSteps) return std::nullopt;
      std::string target(PATH_MAX, '\0');
      const ssize_t size = ::readlinkat(next.get(), "", target.data(), target.size());
      if (size <= 0 || size >= PATH_MAX) return std::nullopt;
      target.resize(static_cast<std::size_t>(size));
      reached.links.emplace_back(next_place, target);
      const fs::path to(target);
      std::vector<std::string> parts;
      for (const auto& part : to.relative_path()) parts.push_back(part.string());
      pending.insert(pending.begin(), parts.begin(), parts.end());
      if (to.is_absolute()) {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current) return std::nullopt;
        place = "/";
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (!pending.empty()) return std::nullopt;  // a file is no folder to pass
    } else if (!pending.empty()) {
      reached.folders.push_back(next_place);
      if ((info.st_mode & S_IXOTH) == 0) reached.closed_to_others = true;
    }
    current = std::move(next);
    place = next_place;
  }
  if (::fstat(current.get(), &reached.info) != 0) return std::nullopt;
  reached.fd = std::move(current);
  reached.place = std::move(place);
  return reached;
}

// What everyone may read: a file others may read, a folder others may list
// and pass.
bool readable_by_all(const struct stat& info) {
  if ((info.st_mode & S_IROTH) == 0) return false;
  return !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) != 0;
}

std::string descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One object the command names, shown read-only at its place by the
// descriptor it was judged on, with what must not be seen below it hidden.
struct Bound {
  UniqueFd fd;
  int number = -1;  // the descriptor bubblewrap is given it as
  fs::path place;
  std::vector<fs::path> hidden;  // at their place below it
  std::vector<bool> hidden_folders;
};

struct WallPlan {
  fs::path working_directory;  // where the program starts, without links
  std::vector<Bound> bound;
  std::vector<fs::path> folders;                        // made empty where a path passes
  std::vector<std::pair<fs::path, std::string>> links;  // made where a path follows one
  std::vector<fs::path> hidden_in_etc;
  std::size_t left_out = 0;
  std::size_t hidden_below = 0;
  std::size_t emptied_folders = 0;  // too large to walk: sub-folders shown empty
  std::size_t closed = 0;           // not readable by everyone
  std::size_t hidden_named = 0;     // named in /etc where it is hidden
  std::set<fs::path> hidden_in_named_etc;  // hidden below a folder named in /etc
  std::string program;                     // the program's own name
  bool processes_named = false;            // a path in /proc: the walls' own
  bool devices_named = false;              // a path in /dev: the walls' own
  bool root_listed = false;
  std::string failure;  // the walls cannot be built for this command
};

// The mount points that show a secret place at a second name: a bind mount
// (a mount of part of a file system) whose origin counts as such a place,
// as `mount --bind ~/.aws /tmp/x` makes. The origin is judged where it
// stands: its path inside its file system, put below the place where that
// file system's own root is mounted. An origin that cannot be placed so
// counts.
std::vector<fs::path> secret_mount_points() {
  struct Mount {
    std::string device, root, point;
  };
  std::vector<Mount> mounts;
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
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    mounts.push_back({device, unescape(root), unescape(point)});
  }
  std::vector<fs::path> points;
  for (const auto& mount : mounts) {
    if (mount.root == "/") continue;
    // Where the origin stands: below a mount of the same file system whose
    // root holds it.
    std::vector<fs::path> origins;
    for (const auto& whole : mounts) {
      if (whole.device != mount.device || &whole == &mount || !is_within(mount.root, whole.root)) continue;
      origins.push_back(fs::path(whole.point) / fs::path(mount.root).lexically_relative(whole.root));
    }
    bool secret = false;
    try {
      secret = path_names_secret_place(mount.root, "/", false);
      for (const auto& origin : origins) secret = secret || place_is_secret(origin.lexically_normal());
    } catch (const std::exception&) {
      secret = true;
    }
    if (secret) points.emplace_back(mount.point);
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
    if (::lstat(path.c_str(), &info) == 0) paths.push_back(std::move(path));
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
  plan.program = base_name(argv.front());
  std::error_code error;
  fs::path base = working_directory.empty() ? fs::current_path(error) : fs::path(working_directory);
  if (base.is_relative()) base = fs::current_path(error) / base;
  plan.working_directory = base.lexically_normal();
  if (!plan.working_directory.has_filename() && plan.working_directory.has_relative_path()) {
    plan.working_directory = plan.working_directory.parent_path();
  }
  auto etc = etc_entries_to_hide();
  if (!etc) {
    plan.failure = "/etc holds more than the walls can check";
    return plan;
  }
  plan.hidden_in_etc = std::move(*etc);
  const bool root = ::geteuid() == 0;
  const auto mounted_secrets = secret_mount_points();
  const auto secret_identities = secret_place_identities();
  auto in_secret_mount = [&](const fs::path& place) {
    return std::any_of(mounted_secrets.begin(), mounted_secrets.end(),
                       [&](const fs::path& point) { return is_within(place, point); });
  };
  // The way a shown path takes, made inside the walls so that the program
  // finds it where it looks: the folders it passes and the links it follows.
  auto keep_way = [&](const Reached& reached) {
    plan.folders.insert(plan.folders.end(), reached.folders.begin(), reached.folders.end());
    plan.links.insert(plan.links.end(), reached.links.begin(), reached.links.end());
  };
  // The working directory, reached as any path: the program starts there.
  if (auto start = reach(plan.working_directory); start && S_ISDIR(start->info.st_mode)) {
    keep_way(*start);
    plan.working_directory = start->place;
  }
  // The walls' own check, whatever the rule in front of them said, on the
  // object open: a secret place by where it stands, by any link on the way,
  // by the name written or by identity; a socket, a device, a file with
  // more than one link or a key. Then, for a root worker, what not everyone
  // may read.
  enum class Judged { shown, secret, closed };
  auto judge = [&](const Reached& reached, const fs::path& written) {
    const fs::path& place = reached.place;
    const bool secret =
        in_secret_mount(place) || place_is_secret(place) || place_is_secret(written.lexically_normal()) ||
        std::any_of(reached.links.begin(), reached.links.end(),
                    [&](const auto& link) { return place_is_secret(link.first); }) ||
        secret_identities.contains({reached.info.st_dev, reached.info.st_ino}) ||
        open_object_is_secret(reached.fd.get(), place);
    if (secret) return Judged::secret;
    if (root && (!readable_by_all(reached.info) || reached.closed_to_others)) return Judged::closed;
    return Judged::shown;
  };
  std::vector<Reached> shown;
  std::vector<fs::path> not_shown;  // named, judged, left out
  for (const auto& path : named_paths(argv, base)) {
    auto reached = reach(path);
    if (!reached) continue;  // not there: the program says so itself
    const fs::path& place = reached->place;
    if (place == "/") {
      plan.root_listed = true;
      continue;
    }
    // What the walls show anyway, as they show it: the system's folders and
    // /etc with what it hides, the process view, the devices.
    if (within_system(place) || is_within(place, "/proc") || is_within(place, "/dev")) {
      plan.processes_named = plan.processes_named || is_within(place, "/proc");
      plan.devices_named = plan.devices_named || is_within(place, "/dev");
      if (is_within(place, "/etc") &&
          std::any_of(plan.hidden_in_etc.begin(), plan.hidden_in_etc.end(),
                      [&](const fs::path& hidden) { return is_within(place, hidden); })) {
        ++plan.hidden_named;
      } else if (is_within(place, "/etc")) {
        for (const auto& hidden : plan.hidden_in_etc) {
          if (hidden != place && is_within(hidden, place)) plan.hidden_in_named_etc.insert(hidden);
        }
      }
      keep_way(*reached);
      continue;
    }
    const Judged judged = judge(*reached, path);
    if (judged != Judged::shown) {
      ++(judged == Judged::secret ? plan.left_out : plan.closed);
      not_shown.push_back(place);
      continue;
    }
    keep_way(*reached);
    shown.push_back(std::move(*reached));
  }
  // More objects than the walls take open in one call (a pattern that
  // matched many files): the files are shown by the folders that hold them,
  // judged as a folder the command names is, with the files left out hidden
  // in them.
  if (shown.size() > kMaxWalledPaths) {
    std::vector<Reached> grouped;
    for (auto& reached : shown) {
      if (S_ISDIR(reached.info.st_mode)) {
        grouped.push_back(std::move(reached));
        continue;
      }
      const fs::path folder = reached.place.parent_path();
      if (std::any_of(grouped.begin(), grouped.end(), [&](const Reached& other) { return other.place == folder; })) {
        continue;
      }
      auto holder = reach(folder);
      if (!holder) continue;
      if (const Judged judged = judge(*holder, folder); judged != Judged::shown) {
        ++(judged == Judged::secret ? plan.left_out : plan.closed);
        continue;
      }
      grouped.push_back(std::move(*holder));
    }
    shown = std::move(grouped);
  }
  std::set<std::pair<dev_t, ino_t>> seen;
  for (auto& reached : shown) {
    const fs::path place = reached.place;
    if (!seen.insert({reached.info.st_dev, reached.info.st_ino}).second) continue;
    Bound bound{std::move(reached.fd), -1, place, {}, {}};
    if (S_ISDIR(reached.info.st_mode)) {
      const fs::path walked = descriptor_name(bound.fd.get());
      auto hidden = entries_to_hide_below(walked, root, false, place);
      // Too large to walk: its own entries are shown, its sub-folders empty.
      if (!hidden) {
        hidden = entries_to_hide_below(walked, root, true, place);
        if (hidden) ++plan.emptied_folders;
      }
      if (!hidden) {
        ++plan.left_out;
        continue;
      }
      bound.hidden = std::move(*hidden);
      for (const auto& point : mounted_secrets) {
        if (point != place && is_within(point, place)) bound.hidden.push_back(point);
      }
      for (const auto& left : not_shown) {
        if (left != place && is_within(left, place) &&
            std::find(bound.hidden.begin(), bound.hidden.end(), left) == bound.hidden.end()) {
          bound.hidden.push_back(left);
        }
      }
      for (const auto& entry : bound.hidden) {
        struct stat info {};
        const fs::path host = walked / entry.lexically_relative(place);
        bound.hidden_folders.push_back(::lstat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
      }
      plan.hidden_below += bound.hidden.size();
    }
    plan.bound.push_back(std::move(bound));
    if (plan.bound.size() > kMaxWalledPaths) {
      plan.failure = "the command names more than " + std::to_string(kMaxWalledPaths) +
                     " folders, more than the walls show in one call; name fewer in each command";
      return plan;
    }
  }
  // Outer folders first: a path inside one is mounted over it.
  std::stable_sort(plan.bound.begin(), plan.bound.end(), [](const Bound& left, const Bound& right) {
    return std::distance(left.place.begin(), left.place.end()) < std::distance(right.place.begin(), right.place.end());
  });
  for (std::size_t index = 0; index < plan.bound.size(); ++index) {
    plan.bound[index].number = kFirstBoundDescriptor + static_cast<int>(index);
  }
  return plan;
}

// A place the walls hold already (the system's folders, /etc, the process
// view, the devices) or that lies inside an object shown: nothing is made
// there.
bool held_already(const WallPlan& plan, const fs::path& place) {
  if (within_system(place) || is_within(place, "/proc") || is_within(place, "/dev")) return true;
  return std::any_of(plan.bound.begin(), plan.bound.end(),
                     [&](const Bound& bound) { return is_within(place, bound.place); });
}

std::vector<std::string> command_line_of(const std::string& bwrap, const std::vector<std::string>& argv,
                                         const WallPlan& plan) {
  std::vector<std::string> line = {bwrap,         "--die-with-parent", "--new-session", "--unshare-all",
                                   "--cap-drop",  "ALL",               "--json-status-fd",
                                   std::to_string(kStatusDescriptor),  "--seccomp", std::to_string(kFilterDescriptor)};
  std::vector<std::string> remounts;  // read-only once everything is in place
  const std::string stand_in = hidden_file_stand_in();
  auto hide = [&](const fs::path& place, bool folder) {
    if (folder) {
      line.insert(line.end(), {"--tmpfs", place.string()});
      remounts.push_back(place.string());
    } else {
      line.insert(line.end(), {"--ro-bind", stand_in, place.string()});
    }
  };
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
  for (const auto& place : plan.hidden_in_etc) {
    struct stat info {};
    hide(place, ::lstat(place.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  }
  line.insert(line.end(), {"--dev", "/dev"});
  // Every program sees only its own processes: the machine's would show
  // other processes' command lines and environments.
  line.insert(line.end(), {"--proc", "/proc"});
  // Empty private folders, but where a folder the command names shows the
  // host's.
  auto shown_whole = [&](const fs::path& place) {
    return std::any_of(plan.bound.begin(), plan.bound.end(),
                       [&](const Bound& bound) { return is_within(place, bound.place); });
  };
  std::vector<std::string> private_folders;
  for (const char* folder : {"/tmp", "/run", "/var/tmp"}) {
    if (shown_whole(folder)) continue;
    line.insert(line.end(), {"--tmpfs", folder});
    private_folders.emplace_back(folder);
  }
  if (!shown_whole("/var/run")) line.insert(line.end(), {"--symlink", "../run", "/var/run"});
  for (const auto& bound : plan.bound) {
    line.insert(line.end(), {"--ro-bind-fd", std::to_string(bound.number), bound.place.string()});
  }
  for (const auto& bound : plan.bound) {
    for (std::size_t index = 0; index < bound.hidden.size(); ++index) hide(bound.hidden[index], bound.hidden_folders[index]);
  }
  // The way to each shown path: the folders it passes, the links it follows
  // (pointing where they point on the host, to what the walls show there).
  std::set<fs::path> made;
  for (const auto& folder : plan.folders) {
    if (held_already(plan, folder) || !made.insert(folder).second) continue;
    line.insert(line.end(), {"--dir", folder.string()});
  }
  std::set<fs::path> linked;
  for (const auto& [place, target] : plan.links) {
    if (held_already(plan, place) || made.contains(place) || !linked.insert(place).second) continue;
    line.insert(line.end(), {"--symlink", target, place.string()});
  }
  // `ls /` lists the root's own entries: its folders shown empty, its links
  // as they are.
  if (plan.root_listed) {
    std::error_code error;
    for (fs::directory_iterator entry("/", error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
      const fs::path place = entry->path();
      if (held_already(plan, place) || made.contains(place) || linked.contains(place) || shown_whole(place)) continue;
      if (place == "/tmp" || place == "/run" || place == "/var") continue;
      std::error_code kind_error;
      const auto status = entry->symlink_status(kind_error);
      if (kind_error) continue;
      if (fs::is_symlink(status)) {
        line.insert(line.end(), {"--symlink", fs::read_symlink(place, kind_error).string(), place.string()});
      } else if (fs::is_directory(status)) {
        line.insert(line.end(), {"--dir", place.string()});
      }
    }
  }
  // The working directory, also where it lies in a hidden folder (the
  // worker's own data folder below a home the command reads): shown empty.
  const bool start_hidden = std::any_of(plan.bound.begin(), plan.bound.end(), [&](const Bound& bound) {
    for (std::size_t index = 0; index < bound.hidden.size(); ++index) {
      if (bound.hidden_folders[index] && is_within(plan.working_directory, bound.hidden[index])) return true;
    }
    return false;
  });
  if (start_hidden || !held_already(plan, plan.working_directory)) {
    line.insert(line.end(), {"--dir", plan.working_directory.string()});
  }
  // Nothing is written inside the walls either: the hidden folders, the
  // private folders and the root are read-only once everything is in place.
  for (const auto& place : remounts) line.insert(line.end(), {"--remount-ro", place});
  for (const auto& folder : private_folders) line.insert(line.end(), {"--remount-ro", folder});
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

WalledOutcome run_planned_walls(const std::string& bwrap, const std::vector<std::string>& argv,
                                std::chrono::seconds timeout, const std::string& working_directory);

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
  // An /etc entry the walls hide may go between the walk and the mount
  // (passwd's lock and temporary files come and go): the walls then fail
  // before the program starts, and are planned again.
  for (int attempt = 0;; ++attempt) {
    result = run_planned_walls(*bwrap, argv, timeout, working_directory);
    // The walls' own failure (the program never started) names the place
    // it could not mount.
    const bool hidden_gone = std::any_of(result.plan.hidden_in_etc.begin(), result.plan.hidden_in_etc.end(),
                                         [&](const fs::path& place) {
                                           struct stat info {};
                                           return result.failure.find(place.string()) != std::string::npos &&
                                                  ::lstat(place.c_str(), &info) != 0;
                                         });
    if (result.ran || result.failure.empty() || !hidden_gone || attempt == 2) return result;
  }
}

// One start of the walls as planned now.
WalledOutcome run_planned_walls(const std::string& bwrap, const std::vector<std::string>& argv,
                                std::chrono::seconds timeout, const std::string& working_directory) {
  WalledOutcome result;
  // bubblewrap reads the filter from a pipe, once per start.
  auto filter = filter_pipe();
  if (!filter) {
    result.failure = "the system-call filter could not be built";
    return result;
  }
  result.plan = plan_walls(argv, working_directory);
  if (!result.plan.failure.empty()) {
    result.failure = result.plan.failure;
    return result;
  }
  RunRequest request;
  request.pipeline = {command_line_of(bwrap, argv, result.plan)};
  if (request.pipeline.front().size() > kMaxBwrapArguments) {
    result.failure = "the walls for this command would take more than bubblewrap's " +
                     std::to_string(kMaxBwrapArguments) + " arguments (too many paths or hidden entries)";
    return result;
  }
  request.timeout = timeout;
  request.limits = walled_limits(timeout);
  request.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  request.passed_descriptors = {{filter->get(), kFilterDescriptor}};
  // Each shown object is handed over open, under its own number.
  for (const auto& bound : result.plan.bound) request.passed_descriptors.push_back({bound.fd.get(), bound.number});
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
  // A program stopped at the output's limit ran: bubblewrap was stopped
  // with it, before it could report.
  if (!outcome->timed_out && !outcome->stdout_cut &&
      outcome->status_text.find("\"exit-code\"") == std::string::npos) {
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
                    " entries below the folders read are hidden (saved secrets and keys, sockets, devices, files with "
                    "more than one link" +
                    std::string(::geteuid() == 0 ? ", entries not everyone may read" : "") +
                    "): hidden files read as empty, hidden folders as empty");
  }
  if (plan.closed > 0) {
    parts.push_back(std::to_string(plan.closed) +
                    " path(s) the command names are not shown because not everyone may read them (the worker runs "
                    "as root, and the walls show only what every user may read)");
  }
  if (plan.hidden_named > 0) {
    parts.push_back(std::to_string(plan.hidden_named) +
                    " path(s) the command names in /etc are hidden (saved secrets, or not readable by everyone): "
                    "they read as empty or as not permitted");
  }
  if (plan.root_listed) {
    parts.push_back("the root folder shows its own entries, but the folders the command does not name show empty");
  }
  if (plan.emptied_folders > 0) {
    parts.push_back(std::to_string(plan.emptied_folders) +
                    " folder(s) read are too large to check whole: their sub-folders show empty");
  }
  if (!plan.hidden_in_named_etc.empty()) {
    parts.push_back(std::to_string(plan.hidden_in_named_etc.size()) +
                    " entries in /etc below the paths named are hidden (saved secrets, or not readable by everyone): "
                    "hidden files list as empty read-only files and read as empty, hidden folders as empty");
  }
  // Inside the walls only the worker's own user has a name: other owners,
  // root among them when the worker is not root, are nobody/nogroup.
  if ((plan.program == "ls" || plan.program == "find") &&
      (output.find(" nobody ") != std::string::npos || output.find(" nogroup ") != std::string::npos ||
       output.find(" 65534 ") != std::string::npos)) {
    parts.push_back("files of other users show as nobody/nogroup (65534) inside the walls");
  }
  if (plan.program == "df") {
    parts.push_back("df shows each path's file system mounted at the path itself, where the walls mount it, and a "
                    "place the walls hide as tmpfs");
  }
  if (plan.processes_named) {
    parts.push_back("/proc shows the walls' own processes, not the machine's (its memory, load and kernel figures "
                    "are the machine's)");
  }
  if (plan.devices_named) parts.push_back("/dev shows only the few devices the walls make");
  if (plan.program == "uptime" && output.find(" user") != std::string::npos) {
    parts.push_back("the walls do not show the login records, so uptime counts 0 users");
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
  std::string note = walls_note(walled.plan, outcome.stdout_text);
  if (outcome.stdout_cut) {
    // It ran: what it wrote up to the limit is the answer, and says so.
    note += std::string(note.empty() ? "" : " ") +
            "The command wrote more than the output's limit, so reading stopped there and the command was stopped.";
  }
  result["success"] = outcome.exit_code == 0 || outcome.stdout_cut;
  result["exit_code"] = outcome.exit_code;
  result["stdout"] = std::move(outcome.stdout_text);
  result["stderr"] = std::move(stderr_text);
  if (!note.empty()) result["note"] = note;
  result["command"] = command;
  return result;
}

}  // namespace morvane::worker::tools
