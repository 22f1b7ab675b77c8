// The worker host against the real worker, in executable mode: the shell
// writes out the worker it carries and runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>
#include <memory>
#include <optional>

#include "shell/app/setup.h"
#include "shell/bridge/bridge_client.h"
#include "shell/bridge/detail/worker_executable.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"

namespace shell {
namespace bridge_worker_test {
namespace {

using platform::CommandOutcome;
using testing::Json;
using Stream = morvane::ConsoleStream;
namespace fs = std::filesystem;

const std::string kStarted = "Worker bridge started successfully in bundled (binary) mode";

class RealWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ignore_sigpipe();
    // A working directory with no development layout beside it.
    working_dir_.emplace(root_.path() / "shell");
    platform::AppOptions options;
    options.data_dir = root_.path() / "data";
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
    testing::set_request_timeout(*app_, testing::kPatience);
  }
  void TearDown() override {
    if (app_) (void)command("stop_python_bridge");
    app_.reset();
  }

  CommandOutcome command(const std::string& name, const Json& args = Json::object()) {
    return testing::call(*app_, name, args);
  }
  CommandOutcome ask(const std::string& method, const Json& params = Json::object()) {
    return command("call_python_bridge", {{"method", method}, {"params", params}});
  }
  fs::path executable() const { return root_.path() / "data" / "morvane_bridge"; }

  //! The written-out file holds exactly the embedded bytes, with mode 0755.
  void expect_written_out() {
    struct stat info {};
    ASSERT_EQ(::stat(executable().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    auto embedded = bridge::detail::embedded_worker_executable();
    ASSERT_EQ(fs::file_size(executable()), embedded.size());
    // Compared a block at a time: the worker is hundreds of megabytes.
    std::ifstream file(executable(), std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t at = 0; at < embedded.size(); at += block.size()) {
      const size_t length = std::min(block.size(), embedded.size() - at);
      ASSERT_TRUE(file.read(block.data(), static_cast<std::streamsize>(length))) << "at " << at;
      ASSERT_EQ(std::memcmp(block.data(), embedded.data() + at, length), 0) << "differs in the block at " << at;
    }
  }

  testing::ConsoleRecord console_;
  testing::TempDir root_;
  std::optional<testing::WorkingDir> working_dir_;
  std::unique_ptr<platform::App> app_;
};

TEST_F(RealWorker, StartsTheEmbeddedWorkerAndAnswersPingAndSdkStatus) {
  ASSERT_FALSE(bridge::detail::embedded_worker_executable().empty());
  auto started = command("start_python_bridge");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value(), kStarted);
  EXPECT_TRUE(console_.has(Stream::Out, "📦 Extracted bridge binary to: " + executable().string()));
  expect_written_out();

  auto ping = ask("ping");
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_EQ(ping.value(), (Json{{"status", "ok"}, {"message", "pong"}}));
  auto status = ask("sdk_status");
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(status.value().is_object()) << status.value().dump();
  // No credentials file in the fresh data directory.
  EXPECT_EQ(status.value()["credentials_loaded"], false) << status.value().dump();

  auto stopped = command("stop_python_bridge");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
}

TEST_F(RealWorker, AtLaunchTheWorkerStartsBeforeThePageAsksAnything) {
  bridge::start_python_bridge_at_launch(*app_);
  ASSERT_TRUE(console_.wait_for(Stream::Out, "✅ Worker bridge started in bundled (binary) mode"));
  auto status = command("python_bridge_status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value()["running"], true);
  auto ping = ask("ping");
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_EQ(ping.value(), Json({{"status", "ok"}, {"message", "pong"}}));
  // The page's own start, a second later, finds it running, as on a reload.
  auto again = command("start_python_bridge");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Worker bridge already running");
}

// The launch's start may run after the page started the worker and someone
// stopped it: a stopped worker stays stopped.
TEST_F(RealWorker, ALaunchStartThatComesLateStartsNothing) {
  ASSERT_TRUE(command("start_python_bridge").ok());
  ASSERT_TRUE(command("stop_python_bridge").ok());
  bridge::start_python_bridge_at_launch(*app_);
  app_->runtime().drain();
  auto status = command("python_bridge_status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value()["running"], false);
  EXPECT_EQ(console_.starting_with(Stream::Out, "✅ Worker bridge started in").size(), 1u);
}

TEST_F(RealWorker, PageMessagesNestedTooDeeplyNeverReachTheWorker) {
  auto started = command("start_python_bridge");
  ASSERT_TRUE(started.ok()) << started.error();

  // The page's message as a host hands it over; its answer as the page reads it.
  auto page_call = [&](int depth) {
    const std::string params = std::string(depth, '[') + std::string(depth, ']');
    std::promise<std::string> answer;
    platform::dispatch_page_message(
        *app_, 0,
        R"({"type":"invoke","id":3,"cmd":"call_python_bridge","args":{"method":"ping","params":)" + params + "}}",
        [&](std::string text) { answer.set_value(std::move(text)); });
    return Json::parse(answer.get_future().get());
  };
  for (int depth : {10000, 511}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(page_call(depth), (Json{{"type", "result"}, {"id", 3}, {"ok", false},
                                      {"error", "Invalid invoke message: JSON nested more than 512 levels deep"}}));
  }
  // The deepest message a page may send reaches the worker and is answered.
  EXPECT_EQ(page_call(510)["value"], (Json{{"status", "ok"}, {"message", "pong"}}));
  auto ping = ask("ping");
  ASSERT_TRUE(ping.ok()) << ping.error();
}

TEST_F(RealWorker, EveryStartWritesTheExecutableAnew) {
  ASSERT_TRUE(command("start_python_bridge").ok());
  ASSERT_TRUE(command("stop_python_bridge").ok());
  {
    std::ofstream damaged(executable(), std::ios::binary | std::ios::trunc);
    damaged << "not a program";
  }
  fs::permissions(executable(), fs::perms(0600));

  auto started = command("start_python_bridge");
  ASSERT_TRUE(started.ok()) << started.error();
  expect_written_out();
  auto ping = ask("ping");
  ASSERT_TRUE(ping.ok()) << ping.error();
}

TEST_F(RealWorker, AThousandConcurrentRequestsEachGetTheirOwnReply) {
  ASSERT_TRUE(command("start_python_bridge").ok());
  constexpr int kRequests = 1000;
  // Every other request names a method the worker does not have, so each of
  // those replies carries its own text.
  std::vector<std::future<CommandOutcome>> replies;
  for (int request_idx = 0; request_idx < kRequests; ++request_idx) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    replies.push_back(promise->get_future());
    std::string method = request_idx % 2 == 0 ? "ping" : "probe_" + std::to_string(request_idx);
    app_->invoke(0, "call_python_bridge", {{"method", method}, {"params", Json::object()}},
                 [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
  }
  for (int request_idx = 0; request_idx < kRequests; ++request_idx) {
    SCOPED_TRACE(request_idx);
    auto outcome = replies[request_idx].get();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    if (request_idx % 2 == 0) {
      EXPECT_EQ(outcome.value(), (Json{{"status", "ok"}, {"message", "pong"}}));
    } else {
      EXPECT_EQ(outcome.value(), (Json{{"error", "Unknown method: probe_" + std::to_string(request_idx)}}));
    }
  }
  auto status = command("python_bridge_status");
  EXPECT_EQ(status.value(), (Json{{"pending_requests", 0}, {"running", true}}));
}

}  // namespace
}  // namespace bridge_worker_test
}  // namespace shell
