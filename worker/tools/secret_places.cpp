#include "worker/tools/secret_places.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/data_dir.h"
#include "common/text.h"
#include "worker/tools/shell_glob.h"

namespace morvane::worker::tools {

namespace fs = std::filesystem;

namespace {

// More names than this from one glob: asked about rather than checked.
constexpr std::size_t kMaxGlobMatches = 1024;
// How much of a file is looked at for a private key's header.
constexpr std::streamsize kKeyPeekBytes = 16 * 1024;
// Bounds of the walk of a tree a program would descend into; a walk that
// reaches one is cut, and a cut walk asks.
constexpr std::size_t kMaxWalkEntries = 20'000;
constexpr int kMaxWalkDepth = 32;
constexpr std::uintmax_t kMaxWalkPeekBytes = 32 * 1024 * 1024;

// "/a/b/" as "/a/b", so that it compares by its names.
fs::path without_trailing_separator(fs::path path) {
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The path as the file system resolves it; nullopt when it cannot be.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return without_trailing_separator(std::move(result));
}

// The credential stores other programs are told about through the
// environment: a file, a folder, or a list of files (`:` between them).
struct CredentialStoreVariable {
  const char* name;
  bool list;
};
constexpr CredentialStoreVariable kCredentialStoreVariables[] = {
    {"KUBECONFIG", true},
    {"CLOUDSDK_CONFIG", false},
    {"GOOGLE_APPLICATION_CREDENTIALS", false},
    {"AZURE_CONFIG_DIR", false},
    {"AZURE_FEDERATED_TOKEN_FILE", false},
    {"DOCKER_CONFIG", false},
    {"PGPASSFILE", false},
    {"PGSERVICEFILE", false},
    {"KRB5CCNAME", false},
    {"KRB5_KTNAME", false},
    {"AWS_WEB_IDENTITY_TOKEN_FILE", false},
    {"AWS_SHARED_CREDENTIALS_FILE", false},
    {"AWS_CONFIG_FILE", false},
    {"NETRC", false},
    {"NPM_CONFIG_USERCONFIG", false},
    {"GIT_CONFIG_GLOBAL", false},
    {"VAULT_CONFIG_PATH", false},
    {"SSH_AUTH_SOCK", false},
};

std::vector<fs::path> credential_store_paths(const EnvLookup& env) {
  std::vector<fs::path> paths;
  for (const auto& variable : kCredentialStoreVariables) {
    const auto value = env(variable.name);
    if (!value || value->empty()) continue;
    std::string text = *value;
    // Kerberos names its cache with a type: FILE:/tmp/krb5cc_1000, DIR:...
    for (const char* type : {"FILE:", "DIR:", "WRFILE:"}) {
      if (text.rfind(type, 0) == 0) text = text.substr(std::string_view(type).size());
    }
    if (text.find(':') != std::string::npos && !variable.list) {
      if (text.front() != '/') continue;  // a keyring or a memory cache: no file
    }
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = variable.list ? text.find(':', start) : std::string::npos;
      if (end == std::string::npos) end = text.size();
      if (end > start) paths.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  return paths;
}

struct SecretPlaces {
  // Whole places: files, and folders with everything below them.
  std::vector<fs::path> listed;
  // Home directories: each of their entries whose name begins with a dot is
  // a place (`~/.vault-token`, `~/.config/...`, `~/.bash_history`).
  std::vector<fs::path> homes;
};

SecretPlaces secret_places() {
  SecretPlaces places;
  auto absolute = [](const fs::path& path) {
    std::error_code error;
    return path.is_absolute() ? std::optional<fs::path>(path) : resolved(fs::current_path(error) / path);
  };
  auto add = [&](std::vector<fs::path>& list, const fs::path& path) {
    if (path.empty()) return;
    if (auto full = absolute(path)) {
      if (auto real = resolved(*full)) list.push_back(*real);
    }
  };
  const EnvLookup env = process_env();
  if (auto data = resolve_app_data_dir(env)) add(places.listed, *data);
  // The default data directory too, when MORVANE_DATA_DIR names another.
  const EnvLookup without_data_dir = [&env](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == kDataDirVariable) return std::nullopt;
    return env(name);
  };
  if (auto data = resolve_app_data_dir(without_data_dir)) add(places.listed, *data);
  // The credentials file the worker reads (MORVANE_CREDENTIALS, else in its
  // working directory).
  const auto credentials = env("MORVANE_CREDENTIALS");
  add(places.listed, credentials && !credentials->empty() ? fs::path(*credentials) : fs::path("credentials.yaml"));
  for (const auto& store : credential_store_paths(env)) add(places.listed, store);
  for (const char* path : {"/etc/shadow", "/etc/gshadow", "/etc/shadow-", "/etc/gshadow-", "/etc/ssl/private"}) {
    add(places.listed, path);
  }
  // $HOME (the password database's when unset) and the password database's
  // home of this user, should they differ.
  if (auto home = env("HOME"); home && !home->empty()) add(places.homes, *home);
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 16 * 1024> buffer{};
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    add(places.homes, found->pw_dir);
  }
  return places;
}

// A process's own directory under /proc: only a few plain counters in it may
// be read unasked; its environment, command line, memory, open files and the
// file system seen through it may not.
bool is_private_proc_path(const fs::path& path) {
  auto part = path.begin();
  if (part == path.end() || *part != "/" || ++part == path.end() || *part != "proc") return false;
  if (++part == path.end()) return false;
  const std::string process = part->string();
  const bool is_process = process == "self" || process == "thread-self" ||
                          std::all_of(process.begin(), process.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!is_process) return process == "kcore";  // the kernel's memory
  if (++part == path.end()) return false;
  static constexpr std::array<std::string_view, 8> kPlain = {"status", "stat",   "statm",     "limits",
                                                             "io",     "sched", "oom_score", "cgroup"};
  const std::string name = part->string();
  return std::next(part) != path.end() || std::find(kPlain.begin(), kPlain.end(), name) == kPlain.end();
}

// Names that hold secrets wherever they are: a `.env` file (and `.env.*`:
// `.env.local`, `.env.production`) and a shell or program history
// (`.bash_history`, `.zsh_history`, `.psql_history`, `.zhistory`,
// `fish_history`, `.histfile`, `.lesshst`).
bool is_secret_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::string_view text(lower);
  if (text == ".env" || text.substr(0, 5) == ".env.") return true;
  auto ends_with = [&text](std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  };
  if (ends_with("_history")) return true;
  // Files that hold a token or a password wherever a project keeps them.
  static constexpr std::array<std::string_view, 13> kSecretNames = {
      ".npmrc",   ".netrc",    "_netrc",   ".pgpass",      ".git-credentials", ".my.cnf", ".yarnrc",
      ".pypirc",  ".s3cfg",    ".vault-token", ".dockercfg", ".yarnrc.yml",  ".htpasswd"};
  if (std::find(kSecretNames.begin(), kSecretNames.end(), text) != kSecretNames.end()) return true;
  // The credential folders of the cloud and container programs, wherever a
  // project or a CI set-up keeps a copy (`ci/.docker/config.json`,
  // `deploy/.aws/credentials`).
  static constexpr std::array<std::string_view, 7> kCredentialFolders = {".aws",  ".azure", ".docker", ".kube",
                                                                          ".ssh",  ".gnupg", ".terraform.d"};
  if (std::find(kCredentialFolders.begin(), kCredentialFolders.end(), text) != kCredentialFolders.end()) return true;
  // Terraform's state holds every secret of the resources it made, and its
  // variable files the values given to them.
  if (ends_with(".tfstate") || ends_with(".tfstate.backup") || ends_with(".tfvars") || ends_with(".tfvars.json")) {
    return true;
  }
  // Kerberos ticket caches (`/tmp/krb5cc_1000`), and the worker's own
  // folders for a cloud program's credentials while a connection is tested.
  if (text.substr(0, 7) == "krb5cc_" || text.substr(0, 14) == "morvane-azure-" || text.substr(0, 15) == "morvane-gcloud-") {
    return true;
  }
  return !text.empty() && text.front() == '.' && (ends_with("history") || text == ".histfile" || text == ".lesshst");
}

// Settings files whose name says they may hold a password in the clear
// (`config/database.yml`, `secrets.yaml`): they count when a line of them
// gives one.
bool is_password_settings_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view stem : {"database", "secrets", "credentials"}) {
    for (std::string_view extension : {".yml", ".yaml", ".json", ".ini", ".conf", ".cfg", ".properties"}) {
      if (lower == std::string(stem) + std::string(extension)) return true;
    }
  }
  return false;
}

// Whether `text` gives a password or a key as a setting: `password: x`,
// `"password": "x"`, `password = x` with a value after it.
bool gives_password(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view key : {"password", "passwd", "secret", "private_key", "token"}) {
    std::size_t at = 0;
    while ((at = lower.find(key, at)) != std::string::npos) {
      at += key.size();
      std::size_t next = at;
      while (next < lower.size() && (lower[next] == '"' || lower[next] == '\'' || lower[next] == ' ')) ++next;
      if (next >= lower.size() || (lower[next] != ':' && lower[next] != '=')) continue;
      ++next;
      while (next < lower.size() && (lower[next] == ' ' || lower[next] == '"' || lower[next] == '\'')) ++next;
      if (next < lower.size() && lower[next] != '\n' && lower[next] != '\r' && lower[next] != ',' &&
          lower[next] != '}') {
        return true;
      }
    }
  }
  return false;
}

// A service account's key exported as JSON holds its private key as a JSON
// string: "private_key": "-----BEGIN PRIVATE KEY-----\n...".
bool holds_json_private_key(std::string_view text) {
  const auto at = text.find("\"private_key\"");
  if (at == std::string_view::npos) return false;
  const auto begin = text.find("-----BEGIN", at);
  return begin != std::string_view::npos && begin - at < 64;
}

bool has_secret_name(const fs::path& path) {
  if (std::any_of(path.begin(), path.end(), [](const fs::path& part) { return is_secret_name(part.string()); })) {
    return true;
  }
  // A repository's own settings may hold a token (`http.extraheader`,
  // a remote URL with a password).
  const fs::path parent = path.parent_path();
  return path.filename() == "config" && parent.filename() == ".git";
}

// Whether `path` is a dot-entry of `home` or lies below one.
bool is_home_dot_place(const fs::path& path, const fs::path& home) {
  auto [place_end, path_at] = std::mismatch(home.begin(), home.end(), path.begin(), path.end());
  if (place_end != home.end() || path_at == path.end()) return false;
  const std::string first = path_at->string();
  return !first.empty() && first.front() == '.';
}

// Whether `path` (absolute, already resolved or as written) is a secret
// place by where it is and what it is called; with `recursive`, also a
// directory whose tree holds one of the fixed places.
bool path_is_secret(const fs::path& path, const SecretPlaces& places, bool recursive) {
  if (is_private_proc_path(path) || has_secret_name(path)) return true;
  for (const auto& place : places.listed) {
    if (is_within(path, place) || (recursive && is_within(place, path))) return true;
  }
  for (const auto& home : places.homes) {
    if (is_home_dot_place(path, home) || (recursive && is_within(home, path))) return true;
  }
  // Searching the root or /proc reads every process's environment.
  return recursive && (path == "/" || is_within(path, "/proc"));
}

bool is_base64_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return !line.empty() && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                              std::string_view::npos;
}

// Whether `text` holds a private key block: a line that is the header
// "-----BEGIN ... PRIVATE KEY-----", then (after the header lines of an
// encrypted key) lines of base64. The header's words inside code (a string,
// a comment, a search pattern) are not a key.
bool holds_key_block(std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find("-----BEGIN ", at)) != std::string_view::npos) {
    const std::size_t line_start = at;
    at += 11;
    if (line_start != 0 && text[line_start - 1] != '\n') continue;
    auto line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) return false;
    std::string_view header = text.substr(line_start, line_end - line_start);
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    if (header.size() < 27 || header.substr(header.size() - 16) != "PRIVATE KEY-----") continue;
    // Encrypted keys carry "Proc-Type:" and "DEK-Info:" lines and a blank one.
    std::size_t next = line_end + 1;
    for (int skipped = 0; skipped < 4 && next < text.size(); ++skipped) {
      const auto end = text.find('\n', next);
      const std::string_view line = text.substr(next, end == std::string_view::npos ? text.npos : end - next);
      if (is_base64_line(line)) return true;
      if (line.find(':') == std::string_view::npos && !(line.empty() || line == "\r")) break;
      if (end == std::string_view::npos) break;
      next = end + 1;
    }
  }
  return false;
}

// Looks at files for what their names and places do not tell: private keys
// by their header, and hard links. Counts the bytes it reads so that a walk
// stays bounded.
class FileInspector {
 public:
  //! Whether the regular file at `path` (resolved) counts; nullopt when the
  //! byte budget is spent.
  std::optional<bool> regular_file_is_secret(const fs::path& path, const struct stat& info) {
    return regular_file_is_secret(path, path, info);
  }

  //! The same for the file opened at `open_path` (a descriptor's name under
  //! /proc/self/fd, or the path itself) that stands at `path`: its name and
  //! place are judged by `path`, its content read through `open_path`.
  std::optional<bool> regular_file_is_secret(const fs::path& open_path, const fs::path& path,
                                             const struct stat& info) {
    // A second name of a secret file lives anywhere on the same file system,
    // under any name: a file with more than one link counts. Finding the
    // other names would mean walking the whole file system; asking is cheap.
    if (info.st_nlink > 1) return true;
    if (has_key_name(path)) return true;
    // Kernel files are not looked into: some block a reader.
    if (is_within(path, "/proc") || is_within(path, "/sys")) return false;
    const auto size = static_cast<std::uintmax_t>(std::min<std::streamsize>(info.st_size, kKeyPeekBytes));
    if (peeked_ + size > budget_) return std::nullopt;
    peeked_ += size;
    if (size == 0) return false;
    // One buffer for the whole walk, read without a stream: a walk looks at
    // thousands of files.
    buffer_.resize(static_cast<std::size_t>(kKeyPeekBytes));
    const int fd = ::open(open_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;  // what the worker cannot open, the program cannot either
    ssize_t got;
    do {
      got = ::read(fd, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    const std::string_view head(buffer_.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (holds_key_block(head) || holds_json_private_key(head)) return true;
    return is_password_settings_name(path.filename().string()) && gives_password(head);
  }

  explicit FileInspector(std::uintmax_t budget) : budget_(budget) {}

  static bool has_key_name(const fs::path& path) {
    const std::string name = path.filename().string();
    static constexpr std::array<std::string_view, 6> kKeyNames = {"id_rsa",     "id_dsa",      "id_ecdsa",
                                                                   "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk"};
    if (std::find(kKeyNames.begin(), kKeyNames.end(), name) != kKeyNames.end()) return true;
    const std::string extension = path.extension().string();
    for (const char* listed : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".ppk"}) {
      if (extension == listed) return true;
    }
    return false;
  }

 private:
  std::uintmax_t budget_;
  std::uintmax_t peeked_ = 0;
  std::string buffer_;
};

// Whether the file at `real` (resolved) counts by what it holds: a regular
// file by FileInspector; a disk (its raw blocks hold every file) and a
// character device but the few that only give or take bytes (the memory
// devices do not) count; a socket (a server that may act on what it is
// sent) and a named pipe (a channel to another program) count; directories
// do not. nullopt when the inspector's budget is spent.
std::optional<bool> content_is_secret(const fs::path& real, FileInspector& inspector) {
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return false;  // not there: reading it fails
  if (S_ISBLK(info.st_mode)) return true;
  if (S_ISCHR(info.st_mode)) {
    static constexpr std::array<std::string_view, 5> kPlainDevices = {"/dev/null", "/dev/zero", "/dev/full",
                                                                      "/dev/random", "/dev/urandom"};
    return std::find(kPlainDevices.begin(), kPlainDevices.end(), real.string()) == kPlainDevices.end();
  }
  if (S_ISSOCK(info.st_mode) || S_ISFIFO(info.st_mode)) return true;
  if (!S_ISREG(info.st_mode)) return false;
  return inspector.regular_file_is_secret(real, info);
}

// What a walk does after looking at one entry: go on, descend into the
// folder it named, or stop (the walk counts as cut).
enum class WalkStep { next, descend, stop };

// Walks the folders below `root` depth first, at most kMaxWalkEntries
// entries in all (counted in `entries`, shared by the walks of one
// judgment) and kMaxWalkDepth deep. `look(entry, into)` answers what to do
// with each entry, and sets `into` to the folder to descend into. False when
// the walk was cut: a bound reached, an entry that could not be read, or
// `look` stopped it. A folder this process may not open, the program may not
// open either: it is passed over.
template <typename Look>
bool walk_tree(const fs::path& root, std::size_t& entries, Look&& look) {
  std::vector<std::pair<fs::path, int>> pending = {{root, 0}};
  while (!pending.empty()) {
    auto [directory, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator entry(directory, error);
    if (error) continue;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
      if (error || ++entries > kMaxWalkEntries) return false;
      fs::path into;
      const WalkStep step = look(*entry, into);
      if (step == WalkStep::stop) return false;
      if (step == WalkStep::descend) {
        if (depth + 1 > kMaxWalkDepth) return false;
        pending.emplace_back(std::move(into), depth + 1);
      }
    }
    if (error) return false;
  }
  return true;
}

// The walk of the tree below a directory that a program descends into:
// every entry is judged by its place and name, regular files by their
// content, and symbolic links by their targets, whose trees are walked too.
class TreeWalk {
 public:
  TreeWalk(const SecretPlaces& places, FileInspector& inspector) : places_(places), inspector_(inspector) {}

  //! Whether the tree below `root` (resolved) holds a secret place, or the
  //! walk had to be cut.
  bool finds_secret(const fs::path& root) {
    if (!visit(root)) return false;
    return !walk_tree(root, entries_, [this](const fs::directory_entry& entry, fs::path& into) {
      const fs::path& path = entry.path();
      std::error_code status_error;
      const auto link = entry.symlink_status(status_error);
      if (status_error) return WalkStep::stop;
      fs::path target = path;
      const bool is_link = fs::is_symlink(link);
      if (is_link) {
        auto real = resolved(path);
        if (!real) return WalkStep::stop;
        target = std::move(*real);
      }
      // The entry's own kind comes with the folder's listing; only a link's
      // target needs a look.
      const bool is_folder = is_link ? fs::is_directory(target, status_error) : fs::is_directory(link);
      if (path_is_secret(path, places_, is_folder) || (is_link && path_is_secret(target, places_, is_folder))) {
        return WalkStep::stop;
      }
      if (is_folder) {
        if (!visit(target)) return WalkStep::next;
        into = std::move(target);
        return WalkStep::descend;
      }
      const auto secret = content_is_secret(target, inspector_);
      return !secret || *secret ? WalkStep::stop : WalkStep::next;
    });
  }

 private:
  // Marks a directory as walked; false when it was already (a link cycle).
  bool visit(const fs::path& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return false;
    return visited_.insert({info.st_dev, info.st_ino}).second;
  }

  const SecretPlaces& places_;
  FileInspector& inspector_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::size_t entries_ = 0;
};

// The paths the command shell would make of `operand`: `~` expanded,
// relative to `base`, glob characters matched within GlobBounds. nullopt
// when that cannot be told.
std::optional<std::vector<std::string>> expanded_operand(std::string_view operand, const fs::path& base) {
  command::ShellWord word;
  word.text = std::string(operand);
  word.pattern = word.text;
  word.glob = operand.find_first_of("*?[") != std::string_view::npos;
  word.tilde = operand.front() == '~';
  auto expanded = expand_shell_word(word, base.string());
  if (!expanded) return std::nullopt;
  std::vector<std::string> paths;
  for (auto& path : expanded->words) paths.push_back(path.front() == '/' ? path : (base / path).string());
  return paths;
}

bool paths_name_secret_place(const std::vector<std::string>& paths, bool recursive) {
  const SecretPlaces places = secret_places();
  FileInspector inspector(kMaxWalkPeekBytes);
  std::error_code error;
  for (const auto& path : paths) {
    const auto real = resolved(path);
    if (!real) return true;
    if (path_is_secret(without_trailing_separator(path), places, recursive) ||
        path_is_secret(*real, places, recursive)) {
      return true;
    }
    const auto secret = content_is_secret(*real, inspector);
    if (!secret || *secret) return true;
    if (recursive && fs::is_directory(*real, error) && TreeWalk(places, inspector).finds_secret(*real)) return true;
  }
  return false;
}

std::optional<fs::path> base_directory(std::string_view working_directory) {
  std::error_code error;
  fs::path base = working_directory.empty() ? fs::current_path(error) : fs::path(working_directory);
  if (error) return std::nullopt;
  if (base.is_relative()) base = fs::current_path(error) / base;
  if (error) return std::nullopt;
  return base;
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& place) {
  return std::mismatch(place.begin(), place.end(), path.begin(), path.end()).first == place.end();
}

bool names_secret_place(std::string_view operand, std::string_view working_directory, bool recursive) {
  const auto base = base_directory(working_directory);
  if (!base) return true;
  if (operand.empty()) return false;
  const auto paths = expanded_operand(operand, *base);
  if (!paths) return true;
  return paths_name_secret_place(*paths, recursive);
}

bool path_names_secret_place(std::string_view path, std::string_view working_directory, bool recursive) {
  const auto base = base_directory(working_directory);
  if (!base) return true;
  if (path.empty()) return false;
  const fs::path given(path);
  return paths_name_secret_place({given.is_absolute() ? given.string() : (*base / given).string()}, recursive);
}

std::optional<std::vector<fs::path>> entries_to_hide_below(const fs::path& folder, bool unreadable_by_all,
                                                           bool first_level_only, const fs::path& judged_as,
                                                           std::size_t max_hidden, bool look_inside) {
  const SecretPlaces places = secret_places();
  FileInspector inspector(kMaxWalkPeekBytes);
  // Entries are walked below `folder` (a descriptor's name, when the walls
  // show an open folder) and judged by where they stand (`judged_as`).
  const fs::path& place = judged_as.empty() ? folder : judged_as;
  auto standing = [&](const fs::path& path) { return place / path.lexically_relative(folder); };
  std::vector<fs::path> hidden;
  std::size_t entries = 0;
  const bool whole = walk_tree(folder, entries, [&](const fs::directory_entry& entry, fs::path& into) {
    const fs::path& path = entry.path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return WalkStep::next;
    const bool regular = S_ISREG(info.st_mode);
    const fs::path at = standing(path);
    bool secret =
        path_is_secret(at, places, false) ||
        (regular && (info.st_nlink > 1 || is_password_settings_name(at.filename().string()))) ||
        (!regular && !S_ISDIR(info.st_mode)) ||  // sockets, named pipes, devices
        (unreadable_by_all &&
         ((info.st_mode & S_IROTH) == 0 || (S_ISDIR(info.st_mode) && (info.st_mode & S_IXOTH) == 0)));
    // Keys by what they hold, as for a path the command names.
    if (!secret && regular && !look_inside) secret = FileInspector::has_key_name(at);
    if (!secret && regular && look_inside) {
      const auto by_content = inspector.regular_file_is_secret(path, at, info);
      if (!by_content) return WalkStep::stop;
      secret = *by_content;
    }
    if (secret || (first_level_only && S_ISDIR(info.st_mode))) {
      if (hidden.size() >= max_hidden) return WalkStep::stop;
      hidden.push_back(at);
      return WalkStep::next;
    }
    if (!S_ISDIR(info.st_mode)) return WalkStep::next;
    into = path;
    return WalkStep::descend;
  });
  if (!whole) return std::nullopt;
  return hidden;
}

bool place_is_secret(const fs::path& place) { return path_is_secret(place, secret_places(), false); }

bool open_object_is_secret(int fd, const fs::path& place) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return true;
  if (S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return true;  // sockets, named pipes, devices, links
  FileInspector inspector(kMaxWalkPeekBytes);
  const auto secret = inspector.regular_file_is_secret("/proc/self/fd/" + std::to_string(fd), place, info);
  return !secret || *secret;
}

std::set<std::pair<dev_t, ino_t>> secret_place_identities() {
  std::set<std::pair<dev_t, ino_t>> identities;
  for (const auto& path : places_to_hide()) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) identities.insert({info.st_dev, info.st_ino});
  }
  return identities;
}

std::vector<fs::path> places_to_hide() {
  const SecretPlaces places = secret_places();
  std::vector<fs::path> hidden;
  auto add = [&hidden](const fs::path& path) {
    std::error_code error;
    if (fs::exists(path, error) && std::find(hidden.begin(), hidden.end(), path) == hidden.end()) {
      hidden.push_back(path);
    }
  };
  for (const auto& place : places.listed) add(place);
  for (const auto& home : places.homes) {
    std::error_code error;
    for (fs::directory_iterator entry(home, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (!name.empty() && name.front() == '.') add(entry->path());
    }
  }
  // The user's runtime folder holds the sockets of the keyring, the session
  // bus and the agents.
  add(fs::path("/run/user") / std::to_string(::getuid()));
  return hidden;
}

}  // namespace morvane::worker::tools
