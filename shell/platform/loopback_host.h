// The loopback host: the interface over HTTP + one WebSocket at /ipc, on
// 127.0.0.1 only, for any browser on this machine.
//
// Access: a per-launch 256-bit token in an HttpOnly SameSite=Strict cookie
// (`morvane_token`), handed out once through the printed `/?token=` link;
// exact Host checks on every request and an Origin check on the WebSocket
// upgrade. Anything else is answered 403.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "shell/platform/app.h"
#include "shell/platform/assets.h"

namespace shell::platform {

struct LoopbackOptions {
  //! The port to listen on; 0 picks a free one. Absent: the port remembered in
  //! the data directory when it is free, else a free one, which is remembered.
  std::optional<uint16_t> port;
  //! The data directory (remembered port). Must exist.
  std::filesystem::path data_dir;
  //! Receives the token alone on one line, mode 0600.
  std::optional<std::filesystem::path> token_file;
  //! Print the address and the sign-in link on standard output.
  bool announce = true;
};

class LoopbackHost {
 public:
  LoopbackHost(App& app, std::span<const AssetEntry> assets, LoopbackOptions options);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  //! Binds and listens; answers the port. Prints
  //! "Morvane is serving at http://127.0.0.1:PORT/" when announcing.
  morvane::Result<uint16_t> start();
  //! Serves until stop() or SIGINT/SIGTERM (when `handle_signals`).
  void run(bool handle_signals = true);
  //! Thread-safe; makes run() return.
  void stop();

  const std::string& token() const;
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::platform
