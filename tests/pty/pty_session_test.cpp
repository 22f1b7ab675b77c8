#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>
#include <string>

#include "tests/pty/pty_test_support.h"

namespace shell::pty {
namespace pty_session_test {
namespace {

using platform::Json;
using testing::TerminalEvent;
using testing::TerminalFixture;

class PtySession : public TerminalFixture {
 protected:
  //! An interactive bash that reads none of the user's start-up files.
  std::string plain_bash() {
    const auto script = work_dir_.path() / "plain-bash";
    std::ofstream(script) << "#!/bin/sh\nexec /bin/bash --norc --noprofile\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }
};

// Commands print their answers through printf's format so that the answer
// ("abc") differs from the terminal's echo of the command line.
TEST_F(PtySession, OutputOfACommandArrivesAsBase64Chunks) {
  const uint64_t id = spawn();
  type(id, "printf 'a%sc\\n' b\r");
  ASSERT_TRUE(page_->wait_for_output(id, "abc\r\n")) << page_->output(id);

  shut_down();
  for (const auto& event : page_->events()) {
    if (event.name != "pty-output") continue;
    EXPECT_GE(event.size, 1u);
    EXPECT_LE(event.size, 8192u);
  }
}

TEST_F(PtySession, LongOutputArrivesWholeAndInOrder) {
  const uint64_t id = spawn();
  // 2,000 lines of ten bytes: 20,000 bytes, each line feed turned into a
  // carriage return and line feed by the terminal.
  type(id, "seq -f %09g 0 1999; printf 'do%s\\n' ne\r");
  ASSERT_TRUE(page_->wait_for_output(id, "done\r\n"));

  std::string expected;
  for (int line = 0; line < 2000; ++line) expected += fmt::format("{:09d}\r\n", line);
  const std::string output = page_->output(id);
  EXPECT_NE(output.find(expected + "done\r\n"), std::string::npos);

  size_t chunks = 0;
  for (const auto& event : page_->events()) chunks += event.name == "pty-output" ? 1 : 0;
  EXPECT_GE(chunks, 3u);  // 22,000 bytes cannot come in fewer reads of 8,192
}

TEST_F(PtySession, ExitStatusComesOnceAfterTheLastOutput) {
  for (const std::string& shell : {std::string("/bin/sh"), plain_bash()}) {
    const uint64_t id = spawn(shell);
    type(id, "printf 'by%s\\n' e; exit 3\r");
    auto exit = page_->wait_for_exit(id);
    ASSERT_TRUE(exit) << shell << ": " << page_->output(id);
    EXPECT_EQ(exit->first.exit_code, 3u) << shell;
    EXPECT_NE(exit->second.find("bye\r\n"), std::string::npos) << shell << ": " << exit->second;
  }

  shut_down();
  std::map<uint64_t, std::vector<std::string>> names;
  for (const auto& event : page_->events()) names[event.session_id].push_back(event.name);
  for (const auto& [id, session] : names) {
    EXPECT_EQ(std::count(session.begin(), session.end(), "pty-exit"), 1) << id;
    EXPECT_EQ(session.back(), "pty-exit") << id;
  }
  // The session stays in the map after its shell ended, until it is closed.
}

TEST_F(PtySession, ResizeChangesTheTerminalSize) {
  const uint64_t id = spawn();
  type(id, "stty size\r");
  ASSERT_TRUE(page_->wait_for_output(id, "24 80\r\n")) << page_->output(id);

  ASSERT_TRUE(call("resize_pty", {{"sessionId", id}, {"cols", 132}, {"rows", 43}}).ok());
  type(id, "stty size\r");
  EXPECT_TRUE(page_->wait_for_output(id, "43 132\r\n")) << page_->output(id);
}

TEST_F(PtySession, ClosingDropsAHalfTypedLine) {
  for (const std::string& shell : {std::string("/bin/sh"), plain_bash()}) {
    const uint64_t id = spawn(shell);
    const auto file = work_dir_.path() / fmt::format("made-by-{}", id);
    // The shell is reading its input once it has run a command.
    type(id, "printf 'rea%sy\\n' d\r");
    ASSERT_TRUE(page_->wait_for_output(id, "ready\r\n")) << shell;
    type(id, "touch " + file.string());
    ASSERT_TRUE(page_->wait_for_output(id, file.filename().string())) << shell;

    ASSERT_TRUE(call("kill_pty", {{"sessionId", id}}).ok());
    auto exit = page_->wait_for_exit(id);
    ASSERT_TRUE(exit) << shell;
    EXPECT_EQ(exit->first.exit_code, 128u + SIGHUP) << shell;
    EXPECT_FALSE(std::filesystem::exists(file)) << shell;
  }
}

// A shell that takes the hang-up signal and goes on reading (here: one that
// ignores it) still ends on a kill, by itself: the terminal itself hangs up,
// and the read fails instead of waiting for input.
TEST_F(PtySession, ClosingEndsAShellThatGoesOnReading) {
  const uint64_t id = spawn();
  type(id, "trap '' HUP; printf 'rea%sy\\n' d; read line; exit 7\r");
  ASSERT_TRUE(page_->wait_for_output(id, "ready\r\n")) << page_->output(id);

  ASSERT_TRUE(call("kill_pty", {{"sessionId", id}}).ok());
  auto exit = page_->wait_for_exit(id);
  ASSERT_TRUE(exit) << page_->output(id);
  EXPECT_NE(exit->first.exit_code, 128u + SIGKILL);
}

TEST_F(PtySession, SessionsAreIndependent) {
  const uint64_t stuck = spawn();
  const uint64_t other = spawn();
  // A program that reads no input, on a terminal that passes input through
  // raw: a large write to it fills the terminal and blocks. The terminal
  // echoes what it takes in until it is full.
  type(stuck, "stty raw; printf 'rea%sy\\n' d; sleep 600\r");
  ASSERT_TRUE(page_->wait_for_output(stuck, "ready"));
  std::promise<platform::CommandOutcome> blocked;
  app_->invoke(0, "write_to_pty", {{"sessionId", stuck}, {"data", morvane::base64_encode(std::string(1 << 20, 'x'))}},
               [&](platform::CommandOutcome outcome) { blocked.set_value(std::move(outcome)); });
  ASSERT_TRUE(page_->wait_for_output(stuck, std::string(1000, 'x')));

  type(other, "printf 'a%sc\\n' b\r");
  ASSERT_TRUE(page_->wait_for_output(other, "abc\r\n"));
  EXPECT_EQ(page_->output(stuck).find("abc"), std::string::npos);
  EXPECT_EQ(page_->output(other).find("ready"), std::string::npos);

  // Closing the stuck session ends the write.
  ASSERT_TRUE(call("kill_pty", {{"sessionId", stuck}}).ok());
  auto outcome = blocked.get_future();
  ASSERT_EQ(outcome.wait_for(testing::kPatience), std::future_status::ready);
  auto result = outcome.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to write to PTY: the session was closed");
  EXPECT_TRUE(page_->wait_for_exit(stuck));

  type(other, "printf 'd%sf\\n' e\r");
  EXPECT_TRUE(page_->wait_for_output(other, "def\r\n"));
}

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Under AddressSanitizer freed memory stays resident in its quarantine for a
// while, so there the bytes the heap holds live stand for the resident size.
size_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(PtySession, AFloodingProgramIsSlowedDownNotBuffered) {
  // A page that takes a while over each event, as a busy interface does.
  std::atomic<uint64_t> delivered{0};
  std::atomic<int> delay_ms{5};
  page_->on_output = [&](const TerminalEvent& event) {
    delivered += event.bytes.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
  };
  const uint64_t id = spawn();
  type(id, "printf 'rea%sy\\n' d\r");
  ASSERT_TRUE(page_->wait_for_output(id, "ready\r\n"));
  const size_t before = resident_bytes();

  // `yes` writes far faster than the page takes its output (long lines make
  // it faster still): what the page has not taken must wait in the terminal,
  // not pile up in this process.
  type(id, "yes $(printf %0500d 0)\r");
  size_t peak = before;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, resident_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint64_t taken = delivered.load();
  // The page keeps what it took; beyond that only a small bound may be held
  // (an unbounded reader would hold the tens of megabytes `yes` writes).
  EXPECT_LT(peak, before + 2 * taken + (8u << 20)) << "before " << before << ", peak " << peak << ", taken " << taken;
  type(id, "\x03");
  type(id, "printf 'a%sc\\n' b\r");
  ASSERT_TRUE(page_->wait_for_output(id, "abc\r\n"));

  // Output held back this way is delayed, never dropped.
  delay_ms = 2;
  type(id, "seq 1 100000; printf 'do%s\\n' ne\r");
  ASSERT_TRUE(page_->wait_for_output(id, "done\r\n"));
  std::string expected;
  for (int line = 1; line <= 100000; ++line) expected += fmt::format("{}\r\n", line);
  EXPECT_NE(page_->output(id).find(expected + "done\r\n"), std::string::npos);
}

}  // namespace
}  // namespace pty_session_test
}  // namespace shell::pty
