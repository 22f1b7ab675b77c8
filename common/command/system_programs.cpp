#include "common/command/system_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/command/development_hooks.h"

namespace morvane::command {

namespace {

namespace fs = std::filesystem;

// The folders that hold the system's own programs and libraries.
constexpr std::string_view kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool is_within(const fs::path& path, std::string_view folder) {
  const std::string text = path.string();
  return text == folder || (text.size() > folder.size() && text.compare(0, folder.size(), folder) == 0 &&
                            text[folder.size()] == '/');
}

// Whether a file or folder is the system's: owned by root, writable by
// nobody else.
bool owned_by_system(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// MORVANE_TEST_PROGRAM_FOLDERS, read by development builds and by the
// benchmarks' build (which run the tests' fake kubectl); never by a release.
std::optional<std::string> program_folders_hook() {
#if defined(MORVANE_PROGRAM_FOLDERS_HOOK)
  if (const char* value = std::getenv("MORVANE_TEST_PROGRAM_FOLDERS"); value != nullptr) return std::string(value);
#endif
  return development_hook("MORVANE_TEST_PROGRAM_FOLDERS");
}

}  // namespace

std::optional<std::string> system_program(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  std::string_view folders = kSystemProgramPath;
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const fs::path candidate = fs::path(folders.substr(0, colon)) / name;
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    std::error_code error;
    const fs::path real = fs::canonical(candidate, error);
    if (error || !fs::is_regular_file(real, error) || ::access(real.c_str(), X_OK) != 0) continue;
    // A program that resolves out of the system's folders, or that someone
    // but root may change, is not the system's.
    if (!std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders),
                     [&](std::string_view folder) { return is_within(real, folder); })) {
      continue;
    }
    if (!owned_by_system(real) || !owned_by_system(real.parent_path())) continue;
    return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> helper_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!plain_name(name)) return std::nullopt;
  if (auto folders = program_folders_hook()) {
    if (*folders == "PATH") {
      const char* path = std::getenv("PATH");
      *folders = path != nullptr ? path : "";
    }
    std::string_view rest = *folders;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // An empty or relative entry would name the working directory.
      if (folder.empty() || folder.front() != '/') continue;
      const fs::path candidate = fs::path(folder) / name;
      if (is_executable_file(candidate)) return candidate.string();
    }
    return std::nullopt;
  }
  return system_program(name);
}

}  // namespace morvane::command
