// Opens an external address in the user's browser or mail program. Only
// http, https and mailto addresses; the address goes to xdg-open as one argv
// entry, never through a command shell.
//
// With MORVANE_OPENER_LOG set to a file, accepted addresses are appended to
// that file, one a line, instead of being opened: tests see what would have
// been opened without starting a browser.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "shell/platform/app.h"
#include "shell/platform/plugins/plugins.h"

namespace shell::platform {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

struct OpenArgs {
  std::string path;
  std::optional<std::string> with;
  static OpenArgs read(const ArgReader& r) { return {r.str("path"), r.opt_str("with")}; }
};

constexpr const char* kOpenerLogVariable = "MORVANE_OPENER_LOG";

morvane::Result<void> record_address(const char* log_file, const std::string& address) {
  std::ofstream out(log_file, std::ios::app);
  out << address << '\n';
  out.flush();
  if (!out) return morvane::Failure{"Failed to record " + address};
  return {};
}

}  // namespace

bool is_openable_address(std::string_view address) {
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(address, scheme)) {
      std::string_view rest = address.substr(scheme.size());
      return !rest.empty() && rest.front() != '/' && rest.front() != ' ';
    }
  }
  return starts_with_ignoring_case(address, "mailto:") && address.size() > 7;
}

void register_opener_plugin(CommandRegistry& registry) {
  registry.add_async<OpenArgs>("plugin:shell|open", [](const OpenArgs& args, CommandContext&) -> CommandOutcome {
    if (args.with) return morvane::Failure{"Opening an address with a chosen program is not allowed"};
    if (!is_openable_address(args.path)) {
      return morvane::Failure{"Only http, https and mailto addresses can be opened: " + args.path};
    }
    if (const char* log_file = std::getenv(kOpenerLogVariable); log_file && *log_file) {
      if (auto recorded = record_address(log_file, args.path); !recorded) return morvane::Failure{recorded.error()};
      return Json();
    }
    auto pid = morvane::spawn_process({"xdg-open", args.path});
    if (!pid) return morvane::Failure{"Failed to open " + args.path + ": " + pid.error()};
    // xdg-open may hand over to a program that keeps running; reap it aside.
    std::thread([pid = *pid] { (void)morvane::wait_process(pid); }).detach();
    return Json();
  });
}

}  // namespace shell::platform
