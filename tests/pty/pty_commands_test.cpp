/*
 * Checks the strict base64 decoder and the four terminal commands as the page calls them through
 * TerminalFixture. spawn_shell answers a session id together with the shell and directory it used,
 * and write_to_pty, resize_pty and kill_pty address a session by that id. Each test gets a fresh
 * core, recording page and working directory, so ids start at zero and exits are observed through
 * page_->wait_for_exit. Failed calls are judged by their exact error text or by its start. The
 * last test builds its own fixture for each case to feed it a chosen environment.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common/storage/base64.h"
#include "shell/pty/pty_manager.h"
#include "tests/pty/pty_test_support.h"

namespace shell::pty {
namespace pty_commands_test {
namespace {

using platform::Json;
using testing::TerminalFixture;

// Each case either decodes to exactly the listed bytes or must be refused. Refusals cover missing
// or short padding, padding before the end, nonzero spare bits, whitespace, line breaks and the
// URL-safe symbols, so only whole groups of four standard symbols pass. The empty text decodes to
// no bytes.
TEST(Base64Decode, TakesPaddedStandardTextOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAEC", std::string("\x00\x01\x02", 3)},
      {"w6kK", std::string("\xc3\xa9\n")},
      {"YQ", std::nullopt},          // no padding
      {"YQ=", std::nullopt},         // short padding
      {"Y===", std::nullopt},        // one symbol cannot make a byte
      {"====", std::nullopt},
      {"YQ==YQ==", std::nullopt},    // padding inside
      {"YR==", std::nullopt},        // spare bits set
      {"YWI", std::nullopt},
      {"YW J", std::nullopt},        // space
      {"YWJj\n", std::nullopt},      // line break
      {"YW-j", std::nullopt},        // URL alphabet
      {"YW_j", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = morvane::base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded.ok()) << c.text;
    }
  }
  // The refusal text names the first bad symbol and its zero-based offset in the input, here the
  // third character.
  EXPECT_EQ(morvane::base64_decode("YW!j").error(), "invalid symbol '!' at offset 2");
}

// An alias of the fixture, so each test below starts with no sessions.
class PtyCommands : public TerminalFixture {};

// Ids come from a counter that only grows: killing session 0 does not free its id, so the third
// spawn gets 2 rather than 0.
TEST_F(PtyCommands, SessionIdsCountFromZeroAndAreNeverReused) {
  // The full spawn call answers the id together with the shell and directory it used, here the
  // ones passed in.
  auto first = call("spawn_shell", {{"config", {{"shell", "/bin/sh"}, {"cwd", work_dir_.path().string()}, {"cols", 80}, {"rows", 24}}}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), (Json{{"session_id", 0}, {"shell", "/bin/sh"}, {"cwd", work_dir_.path().string()}}));

  EXPECT_EQ(spawn(), 1u);
  ASSERT_TRUE(call("kill_pty", {{"sessionId", 0}}).ok());
  EXPECT_EQ(spawn(), 2u);

  // Sessions 1 and 2 are killed here and 0 was killed earlier, so waiting on all three checks that
  // every killed session still sends its exit event.
  for (uint64_t id : {1, 2}) EXPECT_TRUE(call("kill_pty", {{"sessionId", id}}).ok());
  for (uint64_t id : {0, 1, 2}) EXPECT_TRUE(page_->wait_for_exit(id)) << id;
}

// Every case must fail. An expected text ending in "..." is compared only up to those dots, for
// errors whose detail is not pinned here.
TEST_F(PtyCommands, RefusesBadArgumentsAndUnknownSessions) {
  const std::string dir = work_dir_.path().string();
  struct Case {
    const char* command;
    Json args;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  // Session 7 never exists. Empty data still decodes (to nothing), so that case reaches the
  // session lookup instead of the decode error.
  const Case cases[] = {
      // The data is decoded before the session is looked up.
      {"write_to_pty", {{"sessionId", 7}, {"data", "not base64!"}}, "Failed to decode base64 data: ..."},
      {"write_to_pty", {{"sessionId", 7}, {"data", "aGk="}}, "Session 7 not found"},
      {"write_to_pty", {{"sessionId", 7}, {"data", ""}}, "Session 7 not found"},
      {"resize_pty", {{"sessionId", 7}, {"cols", 100}, {"rows", 30}}, "Session 7 not found"},
      {"kill_pty", {{"sessionId", 7}}, "Session 7 not found"},
      {"spawn_shell", {{"config", {{"shell", "/nonexistent/sh"}, {"cwd", dir}, {"cols", 80}, {"rows", 24}}}},
       "Failed to spawn shell: could not run /nonexistent/sh: No such file or directory"},
      {"spawn_shell", {{"config", {{"shell", "/bin/sh"}, {"cwd", dir + "/missing"}, {"cols", 80}, {"rows", 24}}}},
       "Failed to spawn shell: could not enter the directory " + dir + "/missing: No such file or directory"},
      {"spawn_shell", {{"config", {{"shell", "no-such-program-here"}, {"cols", 80}, {"rows", 24}}}},
       "Failed to spawn shell: could not run no-such-program-here: not found on PATH"},
      // Argument errors reject the call before it runs.
      {"spawn_shell", Json::object(), "invalid args `config` for command `spawn_shell`: missing required key config"},
      {"spawn_shell", {{"config", {{"cols", 80}}}}, "invalid args `rows` for command `spawn_shell`: missing required key rows"},
      {"spawn_shell", {{"config", {{"cols", 70000}, {"rows", 24}}}}, "invalid args `cols` for command `spawn_shell`: ..."},
      {"spawn_shell", {{"config", {{"cols", 80}, {"rows", -1}}}}, "invalid args `rows` for command `spawn_shell`: ..."},
      {"write_to_pty", {{"session_id", 0}, {"data", ""}}, "invalid args `sessionId` for command `write_to_pty`: ..."},
      {"write_to_pty", {{"sessionId", 0}}, "invalid args `data` for command `write_to_pty`: ..."},
      {"resize_pty", {{"sessionId", 0}, {"cols", 80}}, "invalid args `rows` for command `resize_pty`: ..."},
      {"kill_pty", {{"sessionId", "0"}}, "invalid args `sessionId` for command `kill_pty`: ..."},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.command, c.args);
    ASSERT_FALSE(outcome.ok()) << c.command << " " << c.args.dump();
    // A text counts as a prefix only when it is longer than the three dots and actually ends in
    // them.
    const bool prefix = c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0;
    if (prefix) {
      EXPECT_EQ(outcome.error().substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << c.args.dump();
    } else {
      EXPECT_EQ(outcome.error(), c.error) << c.args.dump();
    }
  }
  // No session was made by the failed spawns: the next id is still the first.
  EXPECT_EQ(spawn(), 0u);
}

// After one kill_pty the id is unknown to every command, yet the shell's exit event for it still
// arrives afterwards.
TEST_F(PtyCommands, ASessionCanBeClosedOnce) {
  const uint64_t id = spawn();
  ASSERT_TRUE(call("kill_pty", {{"sessionId", id}}).ok());
  EXPECT_EQ(call("kill_pty", {{"sessionId", id}}).error(), "Session 0 not found");
  EXPECT_EQ(call("write_to_pty", {{"sessionId", id}, {"data", "YQ=="}}).error(), "Session 0 not found");
  EXPECT_EQ(call("resize_pty", {{"sessionId", id}, {"cols", 80}, {"rows", 24}}).error(), "Session 0 not found");
  EXPECT_TRUE(page_->wait_for_exit(id));
}

// The current user's login shell from the password database, or /bin/sh when there is no entry or
// its shell field is null or empty. The test expects spawn_shell to fall back to this when SHELL
// gives nothing.
std::string passwd_shell() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_shell == nullptr || entry->pw_shell[0] == '\0') return "/bin/sh";
  return entry->pw_shell;
}

// Each case calls spawn_shell with no shell or cwd in the config, against a made-up environment. A
// set SHELL and HOME are used as given, while empty or absent ones fall back to passwd_shell() and
// the root directory.
TEST(PtyDefaults, ProgramAndDirectoryComeFromTheEnvironment) {
  morvane::testing::TempDir home("morvane-pty-home");
  struct Case {
    std::map<std::string, std::string> env;
    std::string shell;
    std::string cwd;
  };
  const Case cases[] = {
      {{{"SHELL", "/bin/sh"}, {"HOME", home.path().string()}}, "/bin/sh", home.path().string()},
      {{{"SHELL", ""}, {"HOME", ""}}, passwd_shell(), "/"},
      {{}, passwd_shell(), "/"},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> env = c.env;
    // A local subclass exposes the protected call and page_ and passes the lookup to the fixture's
    // constructor. TestBody is empty because the object is used directly, not run as a test.
    struct Fixture : TerminalFixture {
      explicit Fixture(morvane::EnvLookup lookup) : TerminalFixture(std::move(lookup)) {}
      void TestBody() override {}
      using TerminalFixture::call;
      using TerminalFixture::page_;
    } fixture([env](const char* name) -> std::optional<std::string> {
      // The lambda holds its own copy of the map, so lookups stay valid for as long as the fixture
      // lives. Names not in the map count as unset.
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    auto spawned = fixture.call("spawn_shell", {{"config", {{"cols", 80}, {"rows", 24}}}});
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    EXPECT_EQ(spawned.value().at("shell"), c.shell);
    EXPECT_EQ(spawned.value().at("cwd"), c.cwd);
    // Each fixture is fresh, so its only session has id 0.
    EXPECT_TRUE(fixture.call("kill_pty", {{"sessionId", 0}}).ok());
    EXPECT_TRUE(fixture.page_->wait_for_exit(0));
  }
}

}  // namespace
}  // namespace pty_commands_test
}  // namespace shell::pty
