// plugin:path|…: where the application's and the user's directories are, and
// the lexical path helpers the page has no library for.
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/data_dir.h"
#include "shell/platform/app.h"
#include "shell/platform/detail/platform_commands.h"

namespace shell::platform::detail {

namespace {

namespace fs = std::filesystem;

//! The directories the page asks for, by the numbers it sends.
enum class BaseDirectory : uint32_t {
  // The page sends these numbers, and they follow declaration order from 1, so 0 names nothing and
  // inserting or reordering a member changes the meaning of every later number.
  // ResolveDirectoryArgs rejects 0 and anything above kLastBaseDirectory.
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};
// Must name the last member. A member added after Template without moving this bound would be
// rejected by the range check in ResolveDirectoryArgs::read.
constexpr uint32_t kLastBaseDirectory = static_cast<uint32_t>(BaseDirectory::Template);

// user-dirs.dirs is a handful of short lines; anything much larger is not one.
constexpr std::streamsize kMaxUserDirsBytes = 64 * 1024;

using PathResult = morvane::Result<fs::path>;

// The one failure text for every directory that has no answer.
PathResult unknown_path() { return morvane::Failure{"unknown path"}; }

//! An environment variable that holds an absolute path.
std::optional<fs::path> absolute_variable(const morvane::EnvLookup& env, const char* name) {
  auto value = env(name);
  // An empty or relative value counts as unset, so HOME="" or HOME="home/u" both give nullopt.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

PathResult home_dir(const morvane::EnvLookup& env) {
  if (auto home = absolute_variable(env, "HOME")) return *home;
  return unknown_path();
}

//! $<variable> when absolute, else $HOME/<fallback>.
PathResult xdg_dir(const morvane::EnvLookup& env, const char* variable, const char* fallback) {
  // Example: with XDG_CACHE_HOME unset and HOME=/home/u, ("XDG_CACHE_HOME", ".cache") gives
  // /home/u/.cache. Without a usable HOME, home_dir's failure is passed on.
  if (auto set = absolute_variable(env, variable)) return *set;
  auto home = home_dir(env);
  if (!home) return home;
  return *home / fallback;
}

//! One of the user's own folders (XDG_DOWNLOAD_DIR and the like) as
//! user-dirs.dirs names it: `XDG_DOWNLOAD_DIR="$HOME/Downloads"`. The
//! file's values are "$HOME/…" or absolute paths; anything else is ignored.
PathResult user_dir(const morvane::EnvLookup& env, std::string_view key) {
  auto home = home_dir(env);
  auto config = xdg_dir(env, "XDG_CONFIG_HOME", ".config");
  // Both are needed before the file is read, so even an absolute entry in user-dirs.dirs is not
  // used when HOME is unusable.
  if (!home || !config) return unknown_path();
  std::ifstream file(*config / "user-dirs.dirs");
  std::string text(static_cast<size_t>(kMaxUserDirsBytes), '\0');
  file.read(text.data(), kMaxUserDirsBytes);
  // At most kMaxUserDirsBytes are kept. A missing or unreadable file leaves gcount() at 0, so the
  // text is empty, no line matches and the defaults below apply. A longer file is cut, possibly in
  // the middle of its last line.
  text.resize(static_cast<size_t>(file.gcount()));

  std::optional<fs::path> found;
  size_t start = 0;
  // Every matching line overwrites `found`, so when a key appears twice the last line wins.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // Keeps only lines of the exact form KEY="…". Comments and indented lines never start with the
    // key, and a longer key such as KEY_X fails the `="` test.
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 2) != "=\"" || !line.ends_with('"')) continue;
    // Strips the key, the `="` and the closing quote. For `XDG_MUSIC_DIR="$HOME/Music"` the key
    // has 13 characters, and the value is "$HOME/Music".
    std::string_view value = line.substr(key.size() + 2, line.size() - key.size() - 3);
    if (value.starts_with("$HOME/") || value == "$HOME") {
      // Drops the "$HOME/" prefix, which is 6 characters. A bare "$HOME" has only 5, so the min
      // drops all of it and the result is $HOME itself with a trailing separator, which
      // normal_text later strips.
      found = *home / fs::path(value.substr(std::min<size_t>(value.size(), 6)));
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  // Folds "." and ".." lexically. For example, "$HOME/a/../Music" with HOME=/home/u gives
  // /home/u/Music.
  if (found) return found->lexically_normal();
  // Only the desktop has a place by default.
  if (key == "XDG_DESKTOP_DIR") return *home / "Desktop";
  return unknown_path();
}

PathResult executable_dir() {
  std::error_code error;
  // On Linux, /proc/self/exe links to the running executable; its directory is the answer.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return morvane::Failure{fmt::format("the program's own path is unknown: {}", error.message())};
  return self.parent_path();
}

PathResult resolve_base(BaseDirectory base, const App& app) {
  const morvane::EnvLookup& env = app.options().env;
  // Appends the application's identifier below a base directory, and passes a failure on
  // unchanged.
  auto in_app_folder = [](PathResult parent) -> PathResult {
    if (!parent) return parent;
    return *parent / morvane::kAppIdentifier;
  };
  // Each enumerator has a case. The return after the switch answers any number outside the
  // enumeration.
  switch (base) {
    case BaseDirectory::Audio:
      return user_dir(env, "XDG_MUSIC_DIR");
    case BaseDirectory::Cache:
      return xdg_dir(env, "XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config:
      return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    // Data and LocalData give the same directory; AppData and AppLocalData below share the
    // application's data directory the same way.
    case BaseDirectory::LocalData:
      return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Document:
      return user_dir(env, "XDG_DOCUMENTS_DIR");
    case BaseDirectory::Download:
      return user_dir(env, "XDG_DOWNLOAD_DIR");
    case BaseDirectory::Picture:
      return user_dir(env, "XDG_PICTURES_DIR");
    case BaseDirectory::Public:
      return user_dir(env, "XDG_PUBLICSHARE_DIR");
    case BaseDirectory::Video:
      return user_dir(env, "XDG_VIDEOS_DIR");
    case BaseDirectory::Resource:
      // The interface's files are inside the executable; what else the
      // application ships lies beside it.
      return executable_dir();
    case BaseDirectory::Temp:
      // Unlike the other cases, this overload reports a failure by throwing
      // std::filesystem::filesystem_error instead of returning a Failure.
      return fs::temp_directory_path();
    case BaseDirectory::AppConfig:
      return in_app_folder(xdg_dir(env, "XDG_CONFIG_HOME", ".config"));
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
      return app.resolve_data_dir();
    case BaseDirectory::AppCache:
      return in_app_folder(xdg_dir(env, "XDG_CACHE_HOME", ".cache"));
    case BaseDirectory::AppLog: {
      // The log directory is "logs" inside the application's data directory, so it fails whenever
      // that directory cannot be resolved.
      auto data = app.resolve_data_dir();
      if (!data) return data;
      return *data / "logs";
    }
    case BaseDirectory::Desktop:
      return user_dir(env, "XDG_DESKTOP_DIR");
    case BaseDirectory::Executable:
      // The user's own program directory. The directory holding this executable is Resource.
      return xdg_dir(env, "XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::Font: {
      auto data = xdg_dir(env, "XDG_DATA_HOME", ".local/share");
      if (!data) return data;
      return *data / "fonts";
    }
    case BaseDirectory::Home:
      return home_dir(env);
    case BaseDirectory::Runtime:
      // Unlike the other XDG directories, the runtime directory has no fallback below HOME.
      if (auto runtime = absolute_variable(env, "XDG_RUNTIME_DIR")) return *runtime;
      return unknown_path();
    case BaseDirectory::Template:
      return user_dir(env, "XDG_TEMPLATES_DIR");
  }
  return unknown_path();
}

//! The lexical normal form without a trailing separator ("." for nothing).
std::string normal_text(const fs::path& path) {
  // Example: "a/b/../c/" becomes "a/c/" and then "a/c". The size > 1 test keeps "/" intact, and an
  // empty path becomes ".".
  fs::path normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// --- Arguments ------------------------------------------------------------------

struct PathArgs {
  std::string path;
  // "path" is required and must be text; the ArgReader reports a missing or wrong value.
  static PathArgs read(const ArgReader& r) { return {r.str("path")}; }
};

struct PathsArgs {
  std::vector<std::string> paths;
  static PathsArgs read(const ArgReader& r) {
    PathsArgs args;
    // An empty array is accepted: join then answers "." and resolve answers the working directory.
    for (const Json& path : r.array("paths")) {
      if (!path.is_string()) {
        // The first element that is not text rejects the whole call, and the message names its
        // JSON type.
        throw ArgumentError(fmt::format("invalid args `paths` for command `{}`: expected an array of texts, found {}",
                                        r.command(), morvane::json_type_phrase(path)));
      }
      args.paths.push_back(path.get<std::string>());
    }
    return args;
  }
};

struct BasenameArgs {
  std::string path;
  std::optional<std::string> ext;
  // "ext" may be absent; basename then strips nothing.
  static BasenameArgs read(const ArgReader& r) { return {r.str("path"), r.opt_str("ext")}; }
};

struct ResolveDirectoryArgs {
  BaseDirectory directory;
  std::optional<std::string> path;
  static ResolveDirectoryArgs read(const ArgReader& r) {
    uint32_t number = r.u32("directory");
    // The range is checked before the cast, so only a number that names a member reaches
    // resolve_base.
    if (number == 0 || number > kLastBaseDirectory) {
      throw ArgumentError(fmt::format("invalid args `directory` for command `{}`: {} names no directory (1 to {})",
                                      r.command(), number, kLastBaseDirectory));
    }
    return {static_cast<BaseDirectory>(number), r.opt_str("path")};
  }
};

//! A path below a base directory stays below it: relative, and without "..".
bool stays_inside(const fs::path& path) {
  // A purely lexical test with no look at the disk. "a/./b" passes, but "a/../b" is refused even
  // though it ends inside the base.
  if (path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

void register_path_commands(CommandRegistry& registry) {
  registry.add_sync<ResolveDirectoryArgs>(
      "plugin:path|resolve_directory", [](const ResolveDirectoryArgs& args, CommandContext& context) -> CommandOutcome {
        PathResult base = resolve_base(args.directory, context.app);
        // The base's own failure text reaches the page unchanged.
        if (!base) return morvane::Failure{base.error()};
        // With no path, or an empty one, the answer is the base directory itself.
        if (!args.path || args.path->empty()) return Json(normal_text(*base));
        // A path that is absolute or has any ".." part is refused before it is joined to the base.
        if (!stays_inside(*args.path)) {
          return morvane::Failure{fmt::format("The path \"{}\" leaves its directory", *args.path)};
        }
        // Example: with Download at /home/u/Downloads and path "x/y.txt", the answer is
        // "/home/u/Downloads/x/y.txt".
        return Json(normal_text(*base / *args.path));
      });
  registry.add_sync<PathsArgs>("plugin:path|resolve", [](const PathsArgs& args, CommandContext&) -> CommandOutcome {
    std::error_code error;
    // Resolution starts from the process's working directory. With cwd /srv and paths ["a",
    // "/etc", "b"], the answer is "/etc/b".
    fs::path resolved = fs::current_path(error);
    if (error) return morvane::Failure{fmt::format("the working directory is unknown: {}", error.message())};
    for (const auto& path : args.paths) resolved /= path;  // an absolute part starts over
    return Json(normal_text(resolved));
  });
  registry.add_sync<PathsArgs>("plugin:path|join", [](const PathsArgs& args, CommandContext&) -> CommandOutcome {
    // Starts from an empty path, so relative input stays relative: ["a", "../b"] gives "b". An
    // absolute part discards what came before, as in resolve.
    fs::path joined;
    for (const auto& path : args.paths) joined /= path;
    return Json(normal_text(joined));
  });
  registry.add_sync<PathArgs>("plugin:path|normalize", [](const PathArgs& args, CommandContext&) -> CommandOutcome {
    return Json(normal_text(args.path));
  });
  registry.add_sync<PathArgs>("plugin:path|is_absolute", [](const PathArgs& args, CommandContext&) -> CommandOutcome {
    // Lexical only: on this platform it is true exactly when the text starts with '/'.
    return Json(fs::path(args.path).is_absolute());
  });
  registry.add_sync<PathArgs>("plugin:path|dirname", [](const PathArgs& args, CommandContext&) -> CommandOutcome {
    // The path is normalized first, so "/a/b/" gives "/a". "/" and a bare name such as "file" have
    // no parent and fail, while "/a" gives "/".
    fs::path path(normal_text(args.path));
    if (path == "/" || !path.has_parent_path()) {
      return morvane::Failure{fmt::format("The path \"{}\" has no parent directory", args.path)};
    }
    return Json(path.parent_path().string());
  });
  registry.add_sync<PathArgs>("plugin:path|extname", [](const PathArgs& args, CommandContext&) -> CommandOutcome {
    // Only the last extension counts: "x.tar.gz" gives "gz", with substr(1) dropping the dot. A
    // file name such as ".bashrc", which starts with a dot and has no other, has no extension in
    // std::filesystem and fails.
    fs::path extension = fs::path(normal_text(args.path)).extension();
    if (extension.empty()) return morvane::Failure{fmt::format("The path \"{}\" has no extension", args.path)};
    return Json(extension.string().substr(1));
  });
  registry.add_sync<BasenameArgs>(
      "plugin:path|basename", [](const BasenameArgs& args, CommandContext&) -> CommandOutcome {
        // Normalizing first makes "/" give an empty name, an empty path give ".", and "a/../.."
        // give "..". All three fail.
        std::string name = fs::path(normal_text(args.path)).filename().string();
        if (name.empty() || name == "." || name == "..") {
          return morvane::Failure{fmt::format("The path \"{}\" has no file name", args.path)};
        }
        if (args.ext && !args.ext->empty()) {
          // "txt" and ".txt" mean the same suffix.
          std::string suffix = args.ext->front() == '.' ? *args.ext : "." + *args.ext;
          // The name must be longer than the suffix, so "a.txt" becomes "a" but ".txt" stays
          // ".txt".
          if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
        }
        return Json(name);
      });
}

}  // namespace shell::platform::detail
