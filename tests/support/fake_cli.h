// Command-line programs of a test's own first on PATH for as long as this
// object lives: a directory of the test's scripts, then (optionally) the fake
// kubectl, aws, az and gcloud of tests/fakes/cli, then the PATH as it was.
// The fakes append the argv they receive to log_path(), one word per line,
// and write the pid of a child they start to pid_path(). PATH and the fakes'
// variables are restored when the object goes away.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/scoped_env.h"

namespace morvane::testing {

//! The program `name` as PATH finds it now (say the real kubectl, before a
//! wrapper goes first); empty when there is none.
inline std::string program_on_path(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class FakeCliPath {
 public:
  //! `directory` holds the scripts (bin/), the log and the pid file;
  //! `fakes` is tests/fakes/cli, or empty for the test's own scripts alone.
  FakeCliPath(std::filesystem::path directory, std::string_view fakes)
      : directory_(std::move(directory)),
        saved_path_(::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin"),
        path_("PATH", (own_bin().string() + ":" + (fakes.empty() ? "" : std::string(fakes) + ":") + saved_path_)),
        log_("MORVANE_FAKE_CLI_LOG", log_path().string()),
        pid_("MORVANE_FAKE_CLI_PIDFILE", pid_path().string()) {
    std::filesystem::create_directories(own_bin());
  }
  FakeCliPath(const FakeCliPath&) = delete;
  FakeCliPath& operator=(const FakeCliPath&) = delete;

  std::filesystem::path own_bin() const { return directory_ / "bin"; }
  std::filesystem::path log_path() const { return directory_ / "argv.log"; }
  std::filesystem::path pid_path() const { return directory_ / "child.pid"; }
  //! PATH as it was before this object.
  const std::string& saved_path() const { return saved_path_; }

  //! A program `name` of the test's own, ahead of the fakes: a /bin/sh
  //! script with `body`.
  void add_program(const std::string& name, const std::string& body) const {
    const auto program = own_bin() / name;
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }

  //! What the programs logged, one word per line; empty when none ran.
  std::vector<std::string> logged_argv() const {
    std::vector<std::string> words;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) words.push_back(line);
    return words;
  }
  void clear_log() const { std::filesystem::remove(log_path()); }

 private:
  std::filesystem::path directory_;
  std::string saved_path_;
  ScopedEnv path_;
  ScopedEnv log_;
  ScopedEnv pid_;
};

}  // namespace morvane::testing
