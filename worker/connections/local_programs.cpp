/*
 * Finds and runs the user's command-line programs for the connection tests and holds the
 * process-wide time-out settings. Settings live behind a shared pointer swapped under a mutex, and
 * every replaced copy is kept so that references already handed out stay valid. Programs are
 * looked up only in the system's program folders and run as a one-command pipeline through
 * command::run_command. The text helpers trim, shorten by code points and refuse names before they
 * reach argv.
 */
#include "worker/connections/local_programs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/command/system_programs.h"
#include "common/text.h"

namespace morvane::worker::connections {
namespace fs = std::filesystem;

namespace {

std::mutex settings_mutex;
// Starts with the defaults of ConnectionSettings, so connection_settings works before any call to
// set_connection_settings.
std::shared_ptr<const ConnectionSettings> current_settings = std::make_shared<ConnectionSettings>();

}  // namespace

const ConnectionSettings& connection_settings() {
  // The lock covers only reading the pointer; the returned reference stays valid once it is
  // released because a replaced value is never freed.
  std::lock_guard lock(settings_mutex);
  return *current_settings;
}

void set_connection_settings(ConnectionSettings settings) {
  std::lock_guard lock(settings_mutex);
  // The old settings stay alive: a reader may still hold a reference.
  static std::vector<std::shared_ptr<const ConnectionSettings>> retired;
  // The list lives for the whole process, so each replacement adds one entry that is never
  // released.
  retired.push_back(current_settings);
  current_settings = std::make_shared<ConnectionSettings>(std::move(settings));
}

fs::path home_directory() {
  // An empty HOME counts as unset; the password database's home comes next, and "/" when neither
  // gives one.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr) {
    return account->pw_dir;
  }
  return "/";
}

std::optional<fs::path> find_cli(std::string_view name) {
  // A name holding "/" is refused, so a caller cannot name a path around the lookup in the system
  // folders; an empty name finds nothing.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto found = command::helper_program(name);
  if (!found) return std::nullopt;
  return fs::path(*found);
}

std::string find_kubectl() {
  auto found = find_cli("kubectl");
  return found ? found->string() : std::string("kubectl");
}

Result<command::RunOutcome> run_program(std::vector<std::string> argv, std::chrono::seconds timeout,
                                        Environment environment) {
  command::RunRequest request;
  // A single command in the pipeline: argv runs directly, with no shell and no pipes.
  request.pipeline.push_back(std::move(argv));
  request.timeout = timeout;
  request.environment = std::move(environment);
  return command::run_command(request);
}

std::string trimmed_or(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = morvane::trim(text);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Each step takes one lead byte and then every continuation byte (10xxxxxx) after it, so "héllo"
  // with count 2 ends after the two bytes of "é", at byte 3, giving "hé".
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> name_refusal(std::string_view what, std::string_view value, std::string_view allowed) {
  if (value.empty()) return std::string(what) + " is empty";
  // The limit counts bytes, not characters.
  if (value.size() > 253) return std::string(what) + " is longer than 253 characters";
  if (value.front() == '-') return std::string(what) + " may not start with '-'";
  for (const char character : value) {
    const auto byte = static_cast<unsigned char>(character);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    // A control byte or DEL is refused even when `allowed` lists it; any other byte outside
    // letters, digits and `allowed`, including a non-ASCII byte, is refused too.
    if (!plain && (byte < 0x20 || byte == 0x7f || allowed.find(character) == std::string_view::npos)) {
      return std::string(what) + " holds a character that is not allowed";
    }
  }
  return std::nullopt;
}

}  // namespace morvane::worker::connections
