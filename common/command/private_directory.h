// A private directory (mode 0700) under the system's temporary directory for
// the files of one command run: a kubeconfig, a script. It is removed with
// everything in it when its owner goes, however the run ended.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvane::command {

class PrivateDirectory {
 public:
  //! A new directory named `prefix` followed by random characters; the error
  //! is the operating system's text.
  static Result<PrivateDirectory> create(std::string_view prefix);

  PrivateDirectory(PrivateDirectory&& other) noexcept;
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();

  const std::filesystem::path& path() const { return path_; }

  //! Writes a new file `name` (mode 0600, never through a link, never over a
  //! file already there) and answers its path; the error is the operating
  //! system's text.
  Result<std::filesystem::path> write_file(std::string_view name, std::string_view content) const;

 private:
  explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace morvane::command
