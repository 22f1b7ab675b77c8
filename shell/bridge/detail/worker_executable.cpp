#include "shell/bridge/detail/worker_executable.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/storage/private_file.h"

// Defined by the morvane_worker_blob library (an assembler .incbin). Weak, so
// that programs without it link and see no bytes.
extern "C" {
extern const unsigned char morvane_worker_blob[] __attribute__((weak));
extern const unsigned char morvane_worker_blob_end[] __attribute__((weak));
}

namespace shell::bridge::detail {

std::span<const std::byte> embedded_worker_executable() {
  if (morvane_worker_blob == nullptr || morvane_worker_blob_end == nullptr) return {};
  auto* begin = reinterpret_cast<const std::byte*>(morvane_worker_blob);
  auto* end = reinterpret_cast<const std::byte*>(morvane_worker_blob_end);
  return {begin, static_cast<size_t>(end - begin)};
}

morvane::Result<std::filesystem::path> write_worker_executable(const std::filesystem::path& dir,
                                                               std::span<const std::byte> bytes) {
  const std::filesystem::path path = dir / kWorkerFileName;
  if (bytes.empty()) return morvane::Failure{"Failed to write bridge binary: this build carries no worker executable"};

  using Step = morvane::storage::ReplaceFileFailure::Step;
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto failure = morvane::storage::replace_file(path, content, {.mode = 0755, .keep_identical = true});
  if (failure) {
    const char* prefix = failure->step == Step::SetMode ? "Failed to set binary permissions: "
                                                        : "Failed to write bridge binary: ";
    return morvane::Failure{prefix + std::string(std::strerror(failure->error))};
  }
  return path;
}

}  // namespace shell::bridge::detail
