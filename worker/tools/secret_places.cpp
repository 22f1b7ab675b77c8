#include "worker/tools/secret_places.h"

#include <glob.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/data_dir.h"

namespace morvane::worker::tools {

namespace fs = std::filesystem;

namespace {

// More names than this from one glob: asked about rather than checked.
constexpr std::size_t kMaxGlobMatches = 1024;
// How much of a file is looked at for a private key's header.
constexpr std::streamsize kKeyPeekBytes = 16 * 1024;

// The path as the file system resolves it; nullopt when it cannot be.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

bool is_within(const fs::path& path, const fs::path& place) {
  return std::mismatch(place.begin(), place.end(), path.begin(), path.end()).first == place.end();
}

std::vector<fs::path> secret_places() {
  std::vector<fs::path> places;
  auto add = [&places](const fs::path& path) {
    if (path.empty()) return;
    if (auto real = resolved(path.is_absolute() ? path : fs::current_path() / path)) places.push_back(*real);
  };
  const EnvLookup env = process_env();
  if (auto data = resolve_app_data_dir(env)) add(*data);
  // The credentials file the worker reads (MORVANE_CREDENTIALS, else in its
  // working directory).
  const auto credentials = env("MORVANE_CREDENTIALS");
  add(credentials && !credentials->empty() ? fs::path(*credentials) : fs::path("credentials.yaml"));
  if (auto home = env("HOME"); home && !home->empty()) {
    const fs::path base(*home);
    for (const char* name : {".ssh", ".aws", ".azure", ".config/gcloud", ".kube", ".docker", ".netrc", ".pgpass",
                             ".git-credentials", ".gnupg", ".config/gh"}) {
      add(base / name);
    }
  }
  if (auto kubeconfig = env("KUBECONFIG")) {
    std::size_t start = 0;
    while (start <= kubeconfig->size()) {
      auto end = kubeconfig->find(':', start);
      if (end == std::string::npos) end = kubeconfig->size();
      add(kubeconfig->substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* path : {"/etc/shadow", "/etc/gshadow", "/etc/shadow-", "/etc/gshadow-", "/etc/ssl/private"}) {
    add(path);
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
  if (!is_process) return false;
  if (++part == path.end()) return false;
  static constexpr std::array<std::string_view, 8> kPlain = {"status", "stat",   "statm",     "limits",
                                                             "io",     "sched", "oom_score", "cgroup"};
  const std::string name = part->string();
  return std::next(part) != path.end() || std::find(kPlain.begin(), kPlain.end(), name) == kPlain.end();
}

bool is_private_key_file(const fs::path& path) {
  const std::string name = path.filename().string();
  static constexpr std::array<std::string_view, 5> kKeyNames = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519",
                                                                "id_ecdsa_sk"};
  if (std::find(kKeyNames.begin(), kKeyNames.end(), name) != kKeyNames.end() || name == "id_ed25519_sk") return true;
  const std::string extension = path.extension().string();
  for (const char* listed : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".ppk"}) {
    if (extension == listed) return true;
  }
  // Kernel files are not looked into: some block a reader.
  if (is_within(path, "/proc") || is_within(path, "/sys")) return false;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  std::string head(static_cast<std::size_t>(kKeyPeekBytes), '\0');
  file.read(head.data(), kKeyPeekBytes);
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return head.find("PRIVATE KEY-----") != std::string::npos;
}

bool path_is_secret(const fs::path& path, const std::vector<fs::path>& places, bool recursive) {
  if (is_private_proc_path(path) || is_private_key_file(path)) return true;
  for (const auto& place : places) {
    if (is_within(path, place) || (recursive && is_within(place, path))) return true;
  }
  // Searching the root or /proc reads every process's environment. Key files
  // below a searched directory are known by the places above only.
  return recursive && (path == "/" || is_within(path, "/proc"));
}

}  // namespace

bool names_secret_place(std::string_view operand, std::string_view working_directory, bool recursive) {
  std::error_code error;
  fs::path base = working_directory.empty() ? fs::current_path(error) : fs::path(working_directory);
  if (error) return true;
  if (base.is_relative()) base = fs::current_path(error) / base;
  if (error) return true;

  std::string pattern(operand);
  if (pattern.empty()) return false;
  if (pattern.front() == '~') {
    // As the command shell expands it: `~` is $HOME, `~user` that user's home.
    const auto slash = pattern.find('/');
    const std::string user = pattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home;
    if (user.empty()) {
      home = process_env()("HOME");
    } else if (const passwd* entry = ::getpwnam(user.c_str()); entry != nullptr && entry->pw_dir != nullptr) {
      home = entry->pw_dir;
    }
    if (!home || home->empty()) return true;
    pattern = *home + (slash == std::string::npos ? std::string() : pattern.substr(slash));
  }
  if (pattern.front() != '/') pattern = (base / pattern).string();

  glob_t found{};
  const int status = ::glob(pattern.c_str(), GLOB_NOCHECK | GLOB_NOSORT, nullptr, &found);
  std::vector<std::string> paths;
  if (status == 0) {
    if (found.gl_pathc > kMaxGlobMatches) {
      ::globfree(&found);
      return true;
    }
    for (std::size_t index = 0; index < found.gl_pathc; ++index) paths.emplace_back(found.gl_pathv[index]);
  }
  ::globfree(&found);
  if (paths.empty()) return true;

  const auto places = secret_places();
  for (const auto& path : paths) {
    const auto real = resolved(path);
    if (!real || path_is_secret(*real, places, recursive)) return true;
  }
  return false;
}

}  // namespace morvane::worker::tools
