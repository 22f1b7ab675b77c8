/*
 * Checks how the application's data directory is named from the environment and then created
 * private, how the credentials file is chosen between the development layout and that directory,
 * and how the publishable key is taken from the environment or a built-in default. The environment
 * reaches the code under test through a lookup function made by env_of, so no case changes the
 * process environment, and directories are made under temporary homes. resolve_app_data_dir only
 * names the path, while get_app_data_dir on an App also creates it and sets its mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "common/data_dir.h"
#include "shell/app/clerk_key.h"
#include "shell/platform/app_dirs.h"
#include "tests/support/temp_dir.h"

namespace shell {
namespace app_dirs_test {
namespace {

namespace fs = std::filesystem;

using morvane::testing::TempDir;

// The lambda keeps its own copy of the map, so it stays valid after the caller's map is gone; an
// absent name gives nullopt, which differs from a name set to the empty string.
morvane::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Only the permission bits: 07777 masks the file type off. The stat result is not checked, so a
// path that cannot be read gives mode 0 from the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(DataDir, ResolvesFromXdgDataHomeOrHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  // The override variable and XDG_DATA_HOME count only when absolute and not empty; otherwise
  // resolution falls through, so a relative override with an absolute XDG_DATA_HOME lands under
  // /data, and without either the path is built from HOME/.local/share.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/com.morvane.morvane"},
      {{{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.morvane.morvane"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.morvane.morvane"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.morvane.morvane"},
      {{{"MORVANE_DATA_DIR", "/srv/m"}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/srv/m"},
      {{{"MORVANE_DATA_DIR", "rel"}, {"XDG_DATA_HOME", "/data"}}, "/data/com.morvane.morvane"},
  };
  for (const auto& c : cases) {
    auto dir = morvane::resolve_app_data_dir(env_of(c.env));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value(), fs::path(c.expected));
  }
}

TEST(DataDir, AFreshAccountGetsThePrivateDirectoryWithItsParents) {
  TempDir home("morvane-home");
  // With the data directory left unset in the options, the app resolves it from the given
  // environment.
  platform::App app(platform::AppOptions{std::nullopt, env_of({{"HOME", home.path().string()}})});
  auto dir = get_app_data_dir(app);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir.value(), home.path() / ".local/share/com.morvane.morvane");
  EXPECT_TRUE(fs::is_directory(dir.value()));
  EXPECT_EQ(mode_of(dir.value()), 0700u);
  // Parents created on the way get 0700 too, here .local.
  EXPECT_EQ(mode_of(home.path() / ".local"), 0700u);
  // Asking again is not an error, and an existing directory that others may
  // enter is made private again; its parents keep their modes.
  for (mode_t loose : {0755, 0750, 0711}) {
    ::chmod(dir.value().c_str(), loose);
    ::chmod((home.path() / ".local").c_str(), 0755);
    ASSERT_TRUE(get_app_data_dir(app).ok());
    EXPECT_EQ(mode_of(dir.value()), 0700u) << std::oct << loose;
    // Parents that already existed keep whatever mode they had, here the 0755 set just before.
    EXPECT_EQ(mode_of(home.path() / ".local"), 0755u);
  }
}

TEST(DataDir, ARegularFileInTheWayIsReported) {
  TempDir home("morvane-home-blocked");
  // The data directory itself is a file, and (second case) one of its parents is.
  {
    fs::create_directories(home.path() / "a/.local/share");
    std::ofstream(home.path() / "a/.local/share/com.morvane.morvane") << "x";
    fs::create_directories(home.path() / "b");
    std::ofstream(home.path() / "b/.local") << "x";
  }
  for (const char* user : {"a", "b"}) {
    platform::App app(platform::AppOptions{std::nullopt, env_of({{"HOME", (home.path() / user).string()}})});
    auto dir = get_app_data_dir(app);
    ASSERT_FALSE(dir.ok());
    // rfind at position 0 matches only at the start, so this is a prefix check; both blockages
    // report the same reason.
    EXPECT_EQ(dir.error().rfind("Failed to create app data directory: Not a directory", 0), 0u) << dir.error();
  }
}

TEST(DataDir, WithoutAHomeTheDirectoryCannotBeNamed) {
  // No HOME, a relative HOME and an empty HOME are all treated as no home.
  for (const auto& env : {std::map<std::string, std::string>{}, {{"HOME", "relative/home"}}, {{"HOME", ""}}}) {
    platform::App app(platform::AppOptions{std::nullopt, env_of(env)});
    auto dir = get_app_data_dir(app);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), "Failed to get app data dir: no home directory could be found for the current user");
    // Release builds then have no credentials file to offer either.
    auto credentials = choose_credentials_path(false, "/", app.resolve_data_dir());
    // The release path has no development fallback, so the data directory's failure text is passed
    // through unchanged.
    EXPECT_EQ(credentials.error(), dir.error());
  }
}

TEST(CredentialsPath, DevelopmentLayoutThenDataDirectory) {
  TempDir root("morvane-cwd");
  fs::path cwd = root.path() / "shell";
  fs::create_directories(cwd);
  const morvane::Result<fs::path> data_dir(fs::path("/data/com.morvane.morvane"));
  // A failed data directory, to show the fallbacks.
  const morvane::Result<fs::path> no_data_dir(morvane::Failure{"no home"});
  // Always absolute: resolved against the working directory.
  const fs::path development_file = fs::canonical(root.path()) / "py-bridge" / "credentials.yaml";

  // Nothing beside the working directory: the data directory, else the
  // development path (development builds only).
  EXPECT_EQ(choose_credentials_path(true, cwd, data_dir).value(), "/data/com.morvane.morvane/credentials.yaml");
  // Only a development build falls back to the development file when no data directory can be
  // named.
  EXPECT_EQ(choose_credentials_path(true, cwd, no_data_dir).value(), development_file);
  EXPECT_EQ(choose_credentials_path(false, cwd, data_dir).value(), "/data/com.morvane.morvane/credentials.yaml");

  // The development worker script alone already selects the development file.
  fs::create_directories(root.path() / "py-bridge");
  std::ofstream(root.path() / "py-bridge/worker.sh") << "#!/bin/sh\n";
  // py-bridge is looked up beside the working directory, under its parent.
  EXPECT_EQ(choose_credentials_path(true, cwd, data_dir).value(), development_file);
  // Removed so the next step sees credentials.yaml alone.
  fs::remove(root.path() / "py-bridge/worker.sh");

  std::ofstream(root.path() / "py-bridge/credentials.yaml") << "{}\n";
  EXPECT_EQ(choose_credentials_path(true, cwd, data_dir).value(), development_file);
  // A release build never takes a file chosen by the working directory.
  EXPECT_EQ(choose_credentials_path(false, cwd, data_dir).value(), "/data/com.morvane.morvane/credentials.yaml");
}

TEST(ClerkKey, EnvironmentThenCompiledDefault) {
  struct Case {
    std::optional<std::string> env;
    const char* expected;
  };
  // Any valid UTF-8 value, even empty or padded with spaces, is taken as it stands; bytes that are
  // not valid UTF-8, an overlong form included, fall back to the default.
  const Case cases[] = {
      {std::nullopt, "pk_default"},
      {std::string("pk_live_from_env"), "pk_live_from_env"},
      {std::string(""), ""},
      {std::string(" spaced "), " spaced "},
      {std::string("bad\xff\xfe"), "pk_default"},
      {std::string("\xc0\xaf"), "pk_default"},  // overlong encoding
      {std::string("ключ"), "ключ"},
  };
  for (const auto& c : cases) {
    // value_or labels an unset variable in the failure message.
    EXPECT_EQ(decide_clerk_publishable_key(c.env, "pk_default"), c.expected) << c.env.value_or("<unset>");
  }
  // No live key is compiled in unless the build sets one.
  EXPECT_EQ(compiled_clerk_publishable_key(), "");
}

}  // namespace
}  // namespace app_dirs_test
}  // namespace shell
