// The worker host, request client and readers against a scripted fake worker
// (tests/fakes/bridge_fake_worker.sh) run through the development layout:
// the shell runs from <tmp>/shell and finds <tmp>/py-bridge/worker.sh.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <atomic>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/text.h"
#include "shell/app/setup.h"
#include "shell/bridge/bridge_client.h"
#include "shell/bridge/detail/worker_executable.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"

namespace shell {
namespace bridge_host_test {
namespace {

using platform::CommandOutcome;
using testing::ConsoleRecord;
using testing::EventRecorder;
using testing::Json;
using testing::kPatience;
using Stream = morvane::ConsoleStream;
namespace fs = std::filesystem;

#ifdef MORVANE_DEVELOPMENT
// The build flag as a constant, so SetUp can skip at run time instead of the fixture being
// compiled out.
constexpr bool kDevelopmentBuild = true;
#else
constexpr bool kDevelopmentBuild = false;
#endif

// What start_python_bridge returns when it finds the development layout.
const std::string kStarted = "Worker bridge started successfully in dev (worker) mode";

// Each test gets a temporary root holding py-bridge/worker.sh copied from the fake script, runs
// with <root>/shell as its working directory, and has an App whose data directory lies under the
// root. Requests time out after kPatience, and events of three names are recorded from before the
// first start.
class FakeWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kDevelopmentBuild) GTEST_SKIP() << "only development builds run the development layout";
    // With SIGPIPE ignored, a write to a pipe whose worker has gone fails with an error instead of
    // ending the test process.
    testing::ignore_sigpipe();
    fs::create_directories(root_.path() / "py-bridge");
    fs::copy_file(fs::path(MORVANE_FAKES_DIR) / "bridge_fake_worker.sh", root_.path() / "py-bridge" / "worker.sh");
    // Kept in an optional so TearDown can give the working directory back after the application is
    // gone.
    working_dir_.emplace(root_.path() / "shell");
    platform::AppOptions options;
    options.data_dir = root_.path() / "data";
    // Threads without work end soon, so a test can see the pool shrink.
    options.idle_thread_timeout = std::chrono::milliseconds(50);
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
    events_ = EventRecorder::attach(*app_, {"bridge-log", "investigation-chunk", "worker-stopped"});
    // Requests that go wrong fail the test instead of waiting an hour.
    testing::set_request_timeout(*app_, kPatience);
  }

  void TearDown() override {
    // app_ is null when SetUp skipped. Stopping first lets the bridge end its worker while the
    // application still exists; the result is ignored because the bridge may already be stopped.
    if (app_) (void)command("stop_python_bridge");
    app_.reset();
    working_dir_.reset();
  }

  CommandOutcome command(const std::string& name, const Json& args = Json::object()) {
    return testing::call(*app_, name, args);
  }
  // Every bridge request goes through the call_python_bridge command, as the interface sends it.
  CommandOutcome ask(const std::string& method, const Json& params = Json::object()) {
    return command("call_python_bridge", {{"method", method}, {"params", params}});
  }
  //! Sends a request without waiting for it.
  std::future<CommandOutcome> ask_later(const std::string& method) {
    // The promise is shared so the callback, which the application may keep after this function
    // returns, still has it to fulfil.
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto future = promise->get_future();
    app_->invoke(0, "call_python_bridge", {{"method", method}, {"params", Json::object()}},
                 [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
  }
  // Compact JSON text, so comparing with a literal checks keys, values and spacing; an error
  // becomes text that never equals an expected value.
  std::string status_text() {
    auto status = command("python_bridge_status");
    return status.ok() ? morvane::to_json_text(status.value()) : "error: " + status.error();
  }
  // Keeps the lines from the worker's standard error, source bridge, and leaves out the shell's
  // own notices, source system.
  std::vector<Json> worker_log() {
    std::vector<Json> lines;
    for (const auto& payload : events_->payloads("bridge-log")) {
      if (payload["source"] == "bridge") lines.push_back(payload);
    }
    return lines;
  }
  // True once any recorded bridge-log payload has exactly this message.
  bool wait_for_log(const std::string& message) {
    return events_->wait_until("bridge-log", [&](const std::vector<Json>& payloads) {
      for (const auto& payload : payloads) {
        if (payload["message"] == message) return true;
      }
      return false;
    });
  }

  // The record outlives the application: readers print until it is gone.
  ConsoleRecord console_;
  testing::TempDir root_;
  std::optional<testing::WorkingDir> working_dir_;
  std::unique_ptr<platform::App> app_;
  std::shared_ptr<EventRecorder> events_;
};

//! The threads of this process.
size_t thread_count() {
  // Each entry of /proc/self/task is one thread of this process.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

//! Waits until `done()` holds, checking again as other threads run.
template <class Done>
bool eventually(Done done) {
  // Yields instead of sleeping, so the wait ends as soon as other threads make done() hold, and
  // gives false once kPatience has passed.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void expect_error(const CommandOutcome& outcome, const std::string& text) {
  // The ASSERT leaves this helper at once, printing the value that came instead of an error.
  ASSERT_FALSE(outcome.ok()) << outcome.value().dump();
  EXPECT_EQ(outcome.error(), text);
}

void expect_value(const CommandOutcome& outcome, const Json& value) {
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), value);
}

TEST_F(FakeWorker, StartStopAndStatusFollowTheWorkersLife) {
  // Before any start: not running, and neither a stop nor a request succeeds.
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":false})");
  expect_error(command("stop_python_bridge"), "Worker bridge was not running");
  expect_error(ask("id"), "Worker bridge is not running. Call start_python_bridge first.");

  expect_value(command("start_python_bridge"), kStarted);
  EXPECT_TRUE(console_.has(Stream::Out, "✅ Worker bridge started in dev (worker) mode"));
  auto notices = events_->payloads("bridge-log");
  ASSERT_FALSE(notices.empty());
  // The first bridge-log payload is the shell's own notice, with the canonical credentials path of
  // the development layout.
  EXPECT_EQ(notices.front(), (Json{{"level", "info"},
                                   {"message", "Worker bridge started in dev (worker) mode. Credentials: " +
                                                   (fs::canonical(root_.path()) / "py-bridge/credentials.yaml").string()},
                                   {"source", "system"}}));

  expect_error(command("start_python_bridge"), "Worker bridge already running");
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":true})");
  // The request number is 2: the refused request above used 1.
  expect_value(ask("id"), "2");

  expect_value(command("stop_python_bridge"), "Worker bridge stopped successfully");
  EXPECT_TRUE(console_.has(Stream::Out, "🛑 Worker bridge stopped"));
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":false})");
  expect_error(command("stop_python_bridge"), "Worker bridge was not running");
  expect_error(ask("id"), "Worker bridge is not running. Call start_python_bridge first.");
  // The exit is seen by a watcher after stop returns, hence the wait.
  EXPECT_TRUE(wait_for_log("Worker bridge process exited"));
  EXPECT_TRUE(console_.wait_for(Stream::Out, "🔚 Worker bridge stdout reader thread ended"));
}

TEST_F(FakeWorker, RequestNumbersStartAtOneAndKeepRisingAcrossRestarts) {
  expect_error(ask("id"), "Worker bridge is not running. Call start_python_bridge first.");  // uses "1"
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("id"), "2");
  // A request that cannot be encoded uses up its number too.
  auto unencodable = ask("echo", Json{{"text", "\xff"}});
  ASSERT_FALSE(unencodable.ok());
  EXPECT_TRUE(unencodable.error().starts_with("Failed to serialize request: ")) << unencodable.error();
  // 1 was refused, 2 answered and 3 failed to encode, so this one is 4.
  expect_value(ask("id"), "4");
  expect_value(command("stop_python_bridge"), "Worker bridge stopped successfully");
  expect_value(command("start_python_bridge"), kStarted);
  // Restarting does not reset the count.
  expect_value(ask("id"), "5");
}

TEST_F(FakeWorker, RepliesBecomeTheCallersValues) {
  expect_value(command("start_python_bridge"), kStarted);
  struct Case {
    const char* method;
    Json params;
    Json expected;
  };
  const Case cases[] = {
      {"echo", {{"nested", {1, {{"x", nullptr}}}}, {"text", "grüße ✓"}}, {{"nested", {1, {{"x", nullptr}}}}, {"text", "grüße ✓"}}},
      {"echo", Json::array(), Json::array()},
      {"echo", nullptr, nullptr},
      {"echo", "a \"quoted\" text", "a \"quoted\" text"},
      {"no_result", Json::object(), nullptr},
      // Failures inside the worker are values with one `error` member.
      {"fail", Json::object(), {{"error", "Credentials not loaded"}}},
      {"fail_bare", Json::object(), {{"error", "Unknown error"}}},
      {"fail_null", Json::object(), {{"error", "Unknown error"}}},
      {"no_such_method", Json::object(), {{"error", "Unknown method: no_such_method"}}},
      // Junk, unreadable replies (id null, a number or twice; ok as text;
      // error as a number; trailing text) and blank lines are skipped.
      {"noise", Json::object(), "after the noise"},
      // A line with both `method` and `id` is a reply.
      {"chunks", Json::object(), "method and id make a reply"},
      {"stray", Json::object(), "after the stray reply"},
      // Bytes that are not UTF-8 become U+FFFD and reading goes on.
      {"bad_utf8", Json::object(), "a\uFFFDb\uFFFD"},
      {"id", Json::object(), "14"},
  };
  // One round trip per case, in order; the thirteen before the last use numbers 1 to 13, so the id
  // case answers 14.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    expect_value(ask(c.method, c.params), c.expected);
  }
  // Only the reply that nobody waited for is reported.
  EXPECT_EQ(console_.starting_with(Stream::Err, "⚠️"),
            std::vector<std::string>{"⚠️  No matching request found for ID: 999999"});
  // Skipped junk lines leave no request waiting.
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":true})");
}

TEST_F(FakeWorker, InvestigationChunksBecomeEvents) {
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("chunks"), "method and id make a reply");
  // The notifications came before the reply on the same pipe.
  EXPECT_EQ(events_->payloads("investigation-chunk"),
            (std::vector<Json>{{{"chunk", "first"}, {"investigation_id", nullptr}},
                               {{"chunk", "second"}, {"investigation_id", "inv-7"}}}));
}

// The interface reads every frame of a chunk in order, and nothing after
// the frame that ends a run.
TEST_F(FakeWorker, ChunksReadTogetherGoOutAsOneEventPerInvestigationUntilTheRunEnds) {
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("burst"), "after the burst");
  // The three frames come out as one chunk carrying the investigation id of its final done frame;
  // the later c keeps that id, and the last text, with escapes and non-ASCII, has none.
  const std::string run = "data: {\"type\": \"response.text.delta\", \"delta\": \"a\"}\n\n"
                          "data: {\"type\": \"response.text.delta\", \"delta\": \"b\"}\n\n"
                          "data: {\"type\": \"response.done\", \"investigation_id\": \"inv-9\"}\n\n";
  EXPECT_EQ(events_->payloads("investigation-chunk"),
            (std::vector<Json>{{{"chunk", run}, {"investigation_id", "inv-9"}},
                               {{"chunk", "c"}, {"investigation_id", "inv-9"}},
                               {{"chunk", "d\u00e9\U0001F600\t\\"}, {"investigation_id", nullptr}}}));
}

// A thread that must not wait (a host's I/O thread) gets its call back at
// once while a start or a stop holds the bridge; a short task sends it.
TEST_F(FakeWorker, ACallThatMustNotWaitLeavesABusyBridgeToAShortTask) {
  expect_value(command("start_python_bridge"), kStarted);
  std::promise<CommandOutcome> answer;
  auto outcome = answer.get_future();
  // Holding the bridge state's mutex here makes a start or stop look in progress to the call.
  std::unique_lock bridge_lock(app_->state<bridge::WorkerBridge>().mutex);
  auto returned = std::async(std::launch::async, [&] {
    app_->invoke(0, "call_python_bridge", {{"method", "id"}, {"params", Json::object()}},
                 [&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); },
                 platform::DeferredStart::Here);
  });
  // Measured before unlocking: afterwards, a call that had waited for the lock would return too.
  const bool returned_at_once = returned.wait_for(kPatience) == std::future_status::ready;
  bridge_lock.unlock();
  // get() rethrows any exception thrown on the async thread.
  returned.get();
  EXPECT_TRUE(returned_at_once) << "the call waited for the bridge";
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
  // The short task sent it once the lock was free; it is this fixture's first request, number 1.
  expect_value(outcome.get(), "1");
}

TEST_F(FakeWorker, RepliesReachTheirRequestsInAnyOrder) {
  expect_value(command("start_python_bridge"), kStarted);
  auto held = ask_later("hold");
  // The hold request is number 1 and stays unanswered; id gets 2 meanwhile, with one request
  // pending.
  ASSERT_TRUE(console_.wait_for(Stream::Err, "🐍 Worker stderr: holding request 1"));
  expect_value(ask("id"), "2");
  EXPECT_EQ(status_text(), R"({"pending_requests":1,"running":true})");
  expect_value(ask("release"), "released");
  expect_value(held.get(), "held reply");

  std::vector<std::future<CommandOutcome>> echoes;
  // Two hundred requests in flight at once: each future must get the reply for its own n, so
  // replies are matched to requests by number, not by order.
  for (int n = 0; n < 200; ++n) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    echoes.push_back(promise->get_future());
    app_->invoke(0, "call_python_bridge", {{"method", "echo"}, {"params", {{"n", n}}}},
                 [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
  }
  for (int n = 0; n < 200; ++n) expect_value(echoes[n].get(), Json{{"n", n}});
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":true})");
}

TEST_F(FakeWorker, ALateReplyAfterATimeOutIsDroppedWithANotice) {
  expect_value(command("start_python_bridge"), kStarted);
  // Short enough for the unanswered hold to time out.
  testing::set_request_timeout(*app_, std::chrono::milliseconds(100));
  expect_error(ask("hold"), "Worker bridge request timed out");
  EXPECT_EQ(console_.starting_with(Stream::Err, "⏱️  Worker bridge request timed out after").size(), 1u);
  // The entry stays until its reply comes.
  EXPECT_EQ(status_text(), R"({"pending_requests":1,"running":true})");

  testing::set_request_timeout(*app_, kPatience);
  // release makes the worker answer the held request as well, whose caller is gone; the shell
  // prints the failed send and drops the entry.
  expect_value(ask("release"), "released");
  EXPECT_TRUE(console_.has(Stream::Err, "❌ Failed to send result - receiver may have been dropped"));
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":true})");
}

TEST_F(FakeWorker, WorkerLogLinesBecomeBridgeLogEventsByLevel) {
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("log"), "logged");
  // The last line comes last on the stream, so once it is seen every earlier line has been
  // recorded.
  ASSERT_TRUE(wait_for_log("last log line"));
  struct Line {
    const char* level;
    const char* message;
  };
  // The levels show the rules by example: a WARNING line that mentions an Exception counts as an
  // error, a lower-case warning stays info, a Traceback is an error, and WARN alone is a warning.
  const Line expected[] = {
      {"info", "[2025-01-01 10:00:00,000] INFO: worker starting"},
      {"warn", "[2025-01-01 10:00:00,001] WARNING: Credentials file not found"},
      {"error", "[2025-01-01 10:00:00,002] WARNING: quoting an Exception"},
      {"info", "a warning in lower case"},
      {"error", "Traceback (most recent call last):"},
      {"warn", "WARN without the rest"},
      {"error", "[2025-01-01 10:00:00,003] ERROR: failed"},
      {"info", "padded line"},
      {"info", "last log line"},
  };
  auto lines = worker_log();
  // An exact count: no other line from the worker's standard error is recorded.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t line_idx = 0; line_idx < lines.size(); ++line_idx) {
    EXPECT_EQ(lines[line_idx], (Json{{"level", expected[line_idx].level},
                                     {"message", expected[line_idx].message},
                                     {"source", "bridge"}}));
  }
  // The console line keeps its prefix, while the bridge-log message is the trimmed text.
  EXPECT_TRUE(console_.has(Stream::Err, "🐍 Worker stderr: padded line"));
}

// A line the worker did not redact itself (its own log does) loses the
// secrets of the credentials file it was given, as the file is now, and the
// secrets of well-known forms, before it is printed or sent as bridge-log.
TEST_F(FakeWorker, SecretsInTheWorkersStandardErrorAreRedacted) {
  const fs::path credentials = root_.path() / "py-bridge" / "credentials.yaml";
  // The secret is in the credentials file before the worker starts.
  std::ofstream(credentials) << "grafana:\n  grafana_api_key: ShellCanary-0042-xyz\n";
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("leak"), "leaked");
  // The key stays and its value is replaced; the second line shows a well-known form redacted
  // whole.
  EXPECT_TRUE(wait_for_log("leaking   grafana_api_key: [redacted]"));
  EXPECT_TRUE(wait_for_log("leaking [redacted]"));
  // A new value saved while the worker runs must be redacted as well.
  std::ofstream(credentials) << "grafana:\n  grafana_api_key: SavedLater-0043-abcdef\n";
  expect_value(ask("leak"), "leaked");
  // Two redacted lines with the key: one for each leak, the second with the newer value.
  EXPECT_TRUE(events_->wait_until("bridge-log", [](const std::vector<Json>& payloads) {
    return std::count_if(payloads.begin(), payloads.end(), [](const Json& payload) {
             return payload["message"] == "leaking   grafana_api_key: [redacted]";
           }) == 2;
  }));
  EXPECT_EQ(console_.starting_with(Stream::Err, "🐍 Worker stderr: leaking   grafana_api_key: [redacted]").size(), 2u);
  // No message kept either value or the prefix of the well-known form.
  for (const auto& payload : events_->payloads("bridge-log")) {
    const std::string message = payload["message"];
    EXPECT_EQ(message.find("Canary"), std::string::npos) << message;
    EXPECT_EQ(message.find("SavedLater"), std::string::npos) << message;
    EXPECT_EQ(message.find("glpat-"), std::string::npos) << message;
  }
}

TEST_F(FakeWorker, ALongWorkerLogLineIsPrintedAndEmittedInPart) {
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("long_log"), "logged");
  // The whole line is 1048582 bytes, as the cut count 1048576 + 6 - kLogTextLimit shows; the kept
  // text is exactly kLogTextLimit bytes.
  const std::string kept = "INFO: " + std::string(morvane::kLogTextLimit - 6, 'x');
  const std::string expected = kept + " … [" + std::to_string(1048576 + 6 - morvane::kLogTextLimit) + " more bytes cut]";
  EXPECT_TRUE(wait_for_log(expected));
  auto printed = console_.starting_with(Stream::Err, "🐍 Worker stderr: INFO: xxx");
  ASSERT_EQ(printed.size(), 1u);
  // 64 bytes of room for the printed prefix and the cut notice.
  EXPECT_LE(printed[0].size(), morvane::kLogTextLimit + 64);
  EXPECT_TRUE(printed[0].ends_with(" more bytes cut]"));
}

TEST_F(FakeWorker, StandardErrorThatIsNotUtf8IsDecodedAndReadingGoesOn) {
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("bad_utf8"), "a\uFFFDb\uFFFD");
  expect_value(ask("log"), "logged");
  // The invalid byte is replaced in the log line, and later lines still arrive.
  EXPECT_TRUE(wait_for_log("bad \uFFFD byte"));
  EXPECT_TRUE(wait_for_log("last log line"));
  EXPECT_TRUE(console_.starting_with(Stream::Err, "❌ Error reading").empty());
}

TEST_F(FakeWorker, AWorkerThatStopsByItselfFailsItsRequestsAndTheNextRequestStartsAnother) {
  struct Case {
    const char* name;
    int signal;  // 0: the worker exits by itself
    std::string told;
  };
  // Three endings in one fixture: each case kills or ends the worker that the previous case's
  // request started.
  const std::vector<Case> cases = {
      // As an out-of-memory killer would.
      {"killed", SIGKILL, "The Worker stopped (killed by signal 9, SIGKILL)"},
      {"terminated", SIGTERM, "The Worker stopped (killed by signal 15, SIGTERM)"},
      {"exited", 0, "The Worker stopped (exited with status 0)"},
  };
  expect_value(command("start_python_bridge"), kStarted);
  for (size_t case_idx = 0; case_idx < cases.size(); ++case_idx) {
    const Case& test_case = cases[case_idx];
    SCOPED_TRACE(test_case.name);
    auto env = ask("env");
    ASSERT_TRUE(env.ok()) << env.error();
    // The worker reports its own pid, used to signal it and to tell a new worker from it.
    const pid_t pid = env.value()["pid"].get<pid_t>();
    std::optional<CommandOutcome> stopped;
    if (test_case.signal != 0) {
      auto waiting = ask_later("hold");
      // The console keeps the earlier cases' lines, so this worker's holding line is number
      // case_idx + 1.
      ASSERT_TRUE(eventually([&] {
        return console_.starting_with(Stream::Err, "🐍 Worker stderr: holding request ").size() == case_idx + 1;
      }));
      ASSERT_EQ(::kill(pid, test_case.signal), 0);
      ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
      stopped.emplace(waiting.get());
    } else {
      // The exit request itself is the request in flight when the worker ends.
      stopped.emplace(ask("exit"));
    }
    // The request in flight fails at once with the stop, and the page is told.
    expect_error(*stopped, test_case.told);
    ASSERT_TRUE(events_->wait_until("worker-stopped", [&](const std::vector<Json>& payloads) {
      // One worker-stopped event per case so far.
      return payloads.size() == case_idx + 1;
    }));
    EXPECT_EQ(events_->payloads("worker-stopped").back(),
              (Json{{"message", test_case.told + ". The next request starts it again."}, {"restarts", true}}));
    // Not running until a request starts a worker again.
    EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":false})");
    // Reaped, with nothing left of it.
    EXPECT_NE(::kill(pid, 0), 0);

    // The next request is answered by a new worker.
    auto next = ask("env");
    ASSERT_TRUE(next.ok()) << next.error();
    // A different pid: a new worker, not the old one back.
    EXPECT_NE(next.value()["pid"].get<pid_t>(), pid);
    EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":true})");
  }
  EXPECT_TRUE(events_->wait_until("bridge-log", [&](const std::vector<Json>& payloads) {
    return std::count_if(payloads.begin(), payloads.end(), [](const Json& payload) {
             // One system error line for each of the three stops.
             return payload["level"] == "error" && payload["source"] == "system" &&
                    payload["message"].get<std::string>().starts_with("The Worker stopped (");
           }) == 3;
  }));
  // A stop by hand is no stop by itself: requests do not start a worker then.
  expect_value(command("stop_python_bridge"), "Worker bridge stopped successfully");
  expect_error(ask("id"), "Worker bridge is not running. Call start_python_bridge first.");
  // The stop by hand sent no worker-stopped event.
  EXPECT_EQ(events_->payloads("worker-stopped").size(), 3u);
}

TEST_F(FakeWorker, AWorkerThatDiesAsItStartsIsToldAfterTheBoundedRestarts) {
  {
    // A worker that writes to standard error and exits with status 3 before reading anything.
    std::ofstream script(root_.path() / "py-bridge" / "worker.sh", std::ios::trunc);
    script << "echo 'cannot start' >&2\nexit 3\n";
  }
  const std::string stop = "The Worker stopped (exited with status 3)";
  // The start itself still succeeds; the worker dies right after.
  expect_value(command("start_python_bridge"), kStarted);
  auto stops = [&](size_t count) {
    return events_->wait_until("worker-stopped",
                               [&](const std::vector<Json>& payloads) { return payloads.size() == count; });
  };
  // The first stop is that of the worker the start launched.
  ASSERT_TRUE(stops(1));
  // Each request starts a worker, which dies before it answers.
  for (size_t restart = 2; restart <= static_cast<size_t>(bridge::kMaxStopsInARow); ++restart) {
    SCOPED_TRACE(restart);
    // The message counts three stops, so the loop covers the second and third: each request starts
    // a worker that dies, and the request fails with its stop.
    expect_error(ask("id"), stop);
    ASSERT_TRUE(stops(restart));
  }
  const std::string given_up = stop + ". It stopped 3 times in a row without answering and is not started again "
                               "by itself. To start it again, reload the page or press \"Start the Worker\".";
  // After the last stop allowed in a row, the event tells the page not to expect a restart.
  EXPECT_EQ(events_->payloads("worker-stopped").back(), (Json{{"message", given_up}, {"restarts", false}}));
  // Told, not started again.
  expect_error(ask("id"), given_up);
  expect_error(ask("id"), given_up);
  // Three starts in all, the one by hand and two by requests; the refused requests started none.
  EXPECT_EQ(console_.starting_with(Stream::Out, "✅ Worker bridge started in").size(), 3u);

  // A start by hand is tried again, and a worker that answers ends the count.
  fs::copy_file(fs::path(MORVANE_FAKES_DIR) / "bridge_fake_worker.sh", root_.path() / "py-bridge" / "worker.sh",
                fs::copy_options::overwrite_existing);
  expect_value(command("start_python_bridge"), kStarted);
  expect_value(ask("echo", {{"again", true}}), Json{{"again", true}});
}

TEST_F(FakeWorker, AKilledWorkersGroupGoesWithItAndItsEndIsSeenThoughItsOutputStaysOpen) {
  expect_value(command("start_python_bridge"), kStarted);
  auto env = ask("env");
  ASSERT_TRUE(env.ok()) << env.error();
  const pid_t pid = env.value()["pid"].get<pid_t>();
  // A process of the worker's group that holds its output open.
  auto spawned = ask("spawn_holder");
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  // The holder's pid, returned by the worker that spawned it.
  const pid_t holder = spawned.value().get<pid_t>();
  auto waiting = ask_later("hold");
  // env was request 1 and spawn_holder 2, so hold is 3.
  ASSERT_TRUE(console_.wait_for(Stream::Err, "🐍 Worker stderr: holding request 3"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  expect_error(waiting.get(), "The Worker stopped (killed by signal 9, SIGKILL)");
  // The rest of its group was ended with it (a zombie until its parent, init, reaps it).
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(holder) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto state = text.rfind(") ");
    // Empty if the process is gone. The state letter follows the last ) and a space, because the
    // command name in parentheses may itself hold spaces or parentheses.
    return text.empty() || (state != std::string::npos && text.compare(state + 2, 1, "Z") == 0);
  }));
  // Numbering goes on with the new worker this request starts.
  expect_value(ask("id"), "4");
}

TEST_F(FakeWorker, StopEndsTheRequestsWaitingOnThatWorkerOnly) {
  expect_value(command("start_python_bridge"), kStarted);
  auto waiting = ask_later("hold");
  ASSERT_TRUE(console_.wait_for(Stream::Err, "🐍 Worker stderr: holding request 1"));
  expect_value(command("stop_python_bridge"), "Worker bridge stopped successfully");
  // The held request ends with the stop, with the channel-closed error.
  expect_error(waiting.get(), "Worker bridge response channel closed");

  // The next worker's requests are its own.
  expect_value(command("start_python_bridge"), kStarted);
  auto next = ask_later("hold");
  // The new worker's first held request is number 2, and only it is released.
  ASSERT_TRUE(console_.wait_for(Stream::Err, "🐍 Worker stderr: holding request 2"));
  expect_value(ask("release"), "released");
  expect_value(next.get(), "held reply");
}

TEST_F(FakeWorker, StopEndsAWorkerThatNoLongerReadsAndReleasesEveryCaller) {
  expect_value(command("start_python_bridge"), kStarted);
  auto env = ask("env");
  ASSERT_TRUE(env.ok()) << env.error();
  const pid_t pid = env.value()["pid"].get<pid_t>();
  // A stopped worker no longer reads its standard input, so the pipe to it fills up.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  // Far more than the pipe holds: most lines wait to be written.
  constexpr int kRequests = 2000;
  // About 1 KiB per request, so 2000 requests make around 2 MB of lines.
  const Json padding = {{"padding", std::string(1024, 'x')}};
  std::vector<std::future<CommandOutcome>> waiting;
  for (int request_idx = 0; request_idx < kRequests; ++request_idx) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    waiting.push_back(promise->get_future());
    app_->invoke(0, "call_python_bridge", {{"method", "echo"}, {"params", padding}},
                 [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
  }
  // Every request has registered; the shell still answers meanwhile.
  auto registered = std::async(std::launch::async, [&] {
    // Polled from another thread, so a shell that could not answer status while writes block shows
    // as a timeout.
    while (status_text() != R"({"pending_requests":)" + std::to_string(kRequests) + R"(,"running":true})") {
      std::this_thread::yield();
    }
  });
  ASSERT_EQ(registered.wait_for(kPatience), std::future_status::ready) << status_text();

  // The stop runs on its own thread, so a stop that hangs fails the test after kPatience instead
  // of blocking it.
  auto stopped = std::async(std::launch::async, [&] { return command("stop_python_bridge"); });
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  expect_value(stopped.get(), "Worker bridge stopped successfully");
  for (int request_idx = 0; request_idx < kRequests; ++request_idx) {
    SCOPED_TRACE(request_idx);
    ASSERT_EQ(waiting[request_idx].wait_for(kPatience), std::future_status::ready);
    auto outcome = waiting[request_idx].get();
    ASSERT_FALSE(outcome.ok());
    // Written, queued, or not yet queued when the worker went.
    EXPECT_TRUE(outcome.error() == "Worker bridge response channel closed" ||
                outcome.error() == "Failed to write to Worker process: the worker was stopped" ||
                outcome.error() == "Worker bridge is not running")
        << outcome.error();
  }
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":false})");

  expect_value(command("start_python_bridge"), kStarted);
  // A new start works after such a stop.
  expect_value(ask("echo", {{"again", true}}), Json{{"again", true}});
}

TEST_F(FakeWorker, WaitingRequestsHoldNoThreadsAndThePoolShrinksWhenTheyEnd) {
  expect_value(command("start_python_bridge"), kStarted);
  // Idle threads retire after 50 ms in this fixture, so the pool empties once the start is done.
  ASSERT_TRUE(eventually([&] { return app_->runtime().thread_count() == 0; }));
  // The process's thread count before the requests, the baseline it must come back to.
  const size_t before = thread_count();

  // A worker that reads every request and answers none.
  constexpr int kRequests = 10000;
  std::atomic<int> answered{0};
  std::mutex errors_mutex;
  std::set<std::string> errors;
  for (int request_idx = 0; request_idx < kRequests; ++request_idx) {
    // Callbacks may run on any thread, so errors is guarded by a mutex and the count is atomic.
    app_->invoke(0, "call_python_bridge", {{"method", "ignore"}, {"params", Json::object()}},
                 [&](CommandOutcome outcome) {
                   {
                     std::lock_guard lock(errors_mutex);
                     // A set keeps each distinct outcome once, so the check below sees every kind
                     // of error.
                     errors.insert(outcome.ok() ? "value " + outcome.value().dump() : outcome.error());
                   }
                   ++answered;
                 });
  }
  const std::string all_waiting = R"({"pending_requests":)" + std::to_string(kRequests) + R"(,"running":true})";
  ASSERT_TRUE(eventually([&] { return status_text() == all_waiting; })) << status_text();
  EXPECT_EQ(answered.load(), 0);
  // Ten thousand waiting requests with fewer than 32 threads: a waiting request holds no thread.
  EXPECT_LT(thread_count(), 32u);

  // Ending the worker ends them all; the threads that answered them retire.
  expect_value(command("stop_python_bridge"), "Worker bridge stopped successfully");
  ASSERT_TRUE(eventually([&] { return answered.load() == kRequests; })) << answered.load();
  // Written, queued, or not yet queued when the worker went.
  for (const auto& error : errors) {
    EXPECT_TRUE(error == "Worker bridge response channel closed" ||
                error == "Failed to write to Worker process: the worker was stopped" ||
                error == "Worker bridge is not running")
        << error;
  }
  // With every request answered, the pool shrinks back to the baseline.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; })) << thread_count() << " > " << before;
}

TEST_F(FakeWorker, ARequestNeverReachesAWorkerStartedAfterItWasRegistered) {
  expect_value(command("start_python_bridge"), kStarted);
  // Between the request's two locked steps, the worker it was registered
  // with is stopped and another one started.
  auto& state = app_->state<bridge::WorkerBridge>();
  {
    // Installed under the mutex that guards the bridge state.
    std::lock_guard lock(state.mutex);
    // The hook takes the mutex again itself, so the bridge must call it without holding that
    // mutex. It clears itself first, so only this request sees the restart, then stops and starts
    // the bridge directly.
    state.value.between_register_and_write = [this, &state] {
      {
        std::lock_guard lock(state.mutex);
        state.value.between_register_and_write = nullptr;
      }
      ASSERT_TRUE(bridge::stop_python_bridge(*app_).ok());
      ASSERT_TRUE(bridge::start_python_bridge(*app_).ok());
    };
  }
  // The request's worker is gone, so it fails instead of being written to the new one.
  expect_error(ask("hold"), "Worker bridge is not running");

  // The new worker never saw it: nothing is held there, and the request
  // left nothing waiting.
  expect_value(ask("release"), "released");
  // The new worker never logged holding a request, and no unmatched reply was reported.
  EXPECT_TRUE(console_.starting_with(Stream::Err, "🐍 Worker stderr: holding request").empty());
  EXPECT_TRUE(console_.starting_with(Stream::Err, "⚠️").empty());
  // Its entry went with the first worker's process.
  ASSERT_TRUE(console_.wait_for(Stream::Out, "🔚 Worker bridge exit watcher ended"));
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":true})");
}

TEST_F(FakeWorker, TheWorkerGetsItsOwnGroupItsStreamsAndTheCredentialsPath) {
  expect_value(command("start_python_bridge"), kStarted);
  auto env = ask("env");
  ASSERT_TRUE(env.ok()) << env.error();
  const Json& worker = env.value();
  // A process group id equal to the pid: the worker leads its own group.
  EXPECT_EQ(worker["pgid"], worker["pid"]);
  // It runs from py-bridge and is given the development credentials path.
  EXPECT_EQ(fs::path(worker["cwd"].get<std::string>()), fs::canonical(root_.path() / "py-bridge"));
  EXPECT_EQ(worker["credentials"], (fs::canonical(root_.path()) / "py-bridge/credentials.yaml").string());
  // system: no private interpreter exists in this layout.
  EXPECT_EQ(worker["interpreter"], "system");
  // Past its three streams the worker holds only what bash opens itself
  // (the script): none of the shell's descriptors leaked into it.
  std::istringstream extra(worker["extra_fds"].get<std::string>());
  // Every extra descriptor must name the script; one naming anything else came from the shell.
  for (std::string entry; extra >> entry;) EXPECT_TRUE(entry.ends_with("/py-bridge/worker.sh")) << entry;
  // SIGPIPE is back at its default action although the shell ignores it.
  uint64_t ignored = std::stoull(worker["sig_ignored"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u);
}

TEST_F(FakeWorker, APrivateInterpreterIsPreferredAndAMissingOneIsReported) {
  fs::path venv_bin = root_.path() / "py-bridge" / "venv" / "bin";
  fs::create_directories(venv_bin);
  {
    std::ofstream script(venv_bin / "bash");
    // The wrapper marks the interpreter as venv and runs the real bash.
    script << "#!/bin/sh\nFAKE_INTERPRETER=venv exec /bin/bash \"$@\"\n";
  }
  // Made executable so it can be run in place of bash.
  fs::permissions(venv_bin / "bash", fs::perms(0755));
  expect_value(command("start_python_bridge"), kStarted);
  auto env = ask("env");
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(env.value()["interpreter"], "venv");
  expect_value(command("stop_python_bridge"), "Worker bridge stopped successfully");

  // Without it, bash comes from PATH; with nothing there, the start fails.
  fs::remove_all(root_.path() / "py-bridge" / "venv");
  fs::create_directories(root_.path() / "empty");
  // PATH names an empty directory, so no bash can be found there.
  testing::ScopedEnv path("PATH", (root_.path() / "empty").string());
  expect_error(command("start_python_bridge"),
               "Failed to start Worker worker script: No such file or directory. Make sure bash is installed and "
               "venv is set up (run py-bridge/build.sh).");
  // A failed start leaves the bridge not running.
  EXPECT_EQ(status_text(), R"({"pending_requests":0,"running":false})");
}

TEST(BridgeStart, ExecutableModeNeedsTheDataDirectory) {
  // No development layout here, and no HOME to name a data directory by.
  testing::TempDir root;
  testing::WorkingDir working_dir(root.path() / "shell");
  platform::AppOptions options;
  // Every variable is unset, HOME included.
  options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  platform::App app(std::move(options));
  set_up_app(app, "");
  auto started = testing::call(app, "start_python_bridge", Json::object());
  ASSERT_FALSE(started.ok());
  // The error is the data directory's own.
  EXPECT_TRUE(started.error().starts_with("Failed to get app data dir: ")) << started.error();
  auto status = testing::call(app, "python_bridge_status", Json::object());
  // Status still answers after the failed start.
  EXPECT_EQ(status.value(), (Json{{"pending_requests", 0}, {"running", false}}));
}

TEST(BridgeCommands, CallPythonBridgeReadsItsArgumentsStrictly) {
  platform::App app(platform::AppOptions{});
  set_up_app(app, "");
  struct Case {
    Json args;
    const char* expected;
  };
  // A missing method, a method that is not a string and a missing params are each refused before
  // any worker is needed.
  const Case cases[] = {
      {{{"params", Json::object()}}, "invalid args `method` for command `call_python_bridge`: missing required key"},
      {{{"method", 7}, {"params", Json::object()}}, "invalid args `method` for command `call_python_bridge`: expected a string"},
      {{{"method", "ping"}}, "invalid args `params` for command `call_python_bridge`: missing required key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto outcome = testing::call(app, "call_python_bridge", c.args);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with(c.expected)) << outcome.error();
  }
  // A null `params` is present: the call gets as far as the missing worker.
  auto outcome = testing::call(app, "call_python_bridge", {{"method", "ping"}, {"params", nullptr}});
  ASSERT_FALSE(outcome.ok());
  // The message is the one for a bridge that was never started.
  EXPECT_EQ(outcome.error(), "Worker bridge is not running. Call start_python_bridge first.");
}

// The written-out worker is left alone when it already holds exactly the
// embedded bytes as a file of its own; anything else is replaced whole.
TEST(WorkerExecutable, IsWrittenUnlessAnIdenticalFileOfItsOwnIsThere) {
  // Larger than one read, so a difference near the end is seen too.
  std::vector<std::byte> bytes(300 * 1024);
  // A varying byte pattern, so a comparison at the wrong offsets would see a difference.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i * 7919) >> 5);
  const std::string content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string changed_last = content;
  // Only the lowest bit of the very last byte differs.
  changed_last.back() ^= 1;

  // Sets the mode after writing, so a case can leave a file with any mode.
  auto write = [](const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms(mode));
  };
  auto read = [](const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  auto inode_of = [](const fs::path& path) {
    struct stat info {};
    // lstat gives a symbolic link's own inode; 0 stands for no file.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  };

  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    bool kept;  // the same file stays in place
  };
  // Only a regular file with one name and the same bytes is kept, whatever its mode; a link or a
  // second name to identical bytes is replaced.
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, false},
      {"identical", [&](const fs::path& dir) { write(dir / "morvane_bridge", content, 0755); }, true},
      {"identical with another mode", [&](const fs::path& dir) { write(dir / "morvane_bridge", content, 0600); },
       true},
      {"last byte differs", [&](const fs::path& dir) { write(dir / "morvane_bridge", changed_last, 0755); }, false},
      {"longer", [&](const fs::path& dir) { write(dir / "morvane_bridge", content + "x", 0755); }, false},
      {"shorter", [&](const fs::path& dir) { write(dir / "morvane_bridge", content.substr(1), 0755); }, false},
      {"empty", [&](const fs::path& dir) { write(dir / "morvane_bridge", "", 0755); }, false},
      {"link to an identical file",
       [&](const fs::path& dir) {
         write(dir / "elsewhere", content, 0644);
         fs::create_symlink(dir / "elsewhere", dir / "morvane_bridge");
       },
       false},
      {"second name of an identical file",
       [&](const fs::path& dir) {
         write(dir / "elsewhere", content, 0644);
         fs::create_hard_link(dir / "elsewhere", dir / "morvane_bridge");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh temporary directory.
    testing::TempDir dir;
    const fs::path path = dir.path() / "morvane_bridge";
    c.prepare(dir.path());
    const auto inode_before = inode_of(path);

    auto written = bridge::detail::write_worker_executable(dir.path(), bytes);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, path);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // A kept file with another mode is put back to 0755 in place.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // One link: the worker's file shares its inode with no other name.
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_TRUE(read(path) == content);
    // An unchanged inode means the file already in place was kept, not rewritten.
    EXPECT_EQ(info.st_ino == inode_before, c.kept);
    // Whatever another name pointed at is left as it was.
    if (fs::exists(dir.path() / "elsewhere")) {
      EXPECT_EQ(fs::status(dir.path() / "elsewhere").permissions(), fs::perms(0644));
      EXPECT_TRUE(read(dir.path() / "elsewhere") == content);
    }
    // No temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    // The written file, plus elsewhere when a case made it, and nothing more.
    EXPECT_EQ(entries, fs::exists(dir.path() / "elsewhere") ? 2u : 1u);
  }
}

// A copy that was written (or found identical) and then changed in any way
// is put right at the next start: the start does not trust what it checked
// before once the file is not the same any more.
TEST(WorkerExecutable, ACopyChangedAfterItWasWrittenIsWrittenAgain) {
  std::vector<std::byte> bytes(64 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i * 31) >> 3);
  const std::string content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto read = [](const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };

  struct Case {
    const char* name;
    std::function<void(const fs::path& path)> change;
  };
  const Case cases[] = {
      {"a byte changed in place",
       [](const fs::path& path) {
         // pwrite changes one byte at offset 1000 in place: same inode and size, different
         // content.
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         const char byte = 'x';
         ASSERT_EQ(::pwrite(fd, &byte, 1, 1000), 1);
         ::close(fd);
       }},
      {"its mode changed", [](const fs::path& path) { fs::permissions(path, fs::perms(0600)); }},
      {"another file of the same size moved over it",
       [&](const fs::path& path) {
         std::string other = content;
         other.front() ^= 1;
         std::ofstream(path.string() + ".other", std::ios::binary) << other;
         fs::permissions(path.string() + ".other", fs::perms(0755));
         // rename puts a new inode of the same size in place.
         fs::rename(path.string() + ".other", path);
       }},
      {"a second name given to it",
       [](const fs::path& path) { fs::create_hard_link(path, path.parent_path() / "second"); }},
      {"removed", [](const fs::path& path) { fs::remove(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "morvane_bridge";
    // Written, then found identical twice over.
    for (int start_idx = 0; start_idx < 3; ++start_idx) {
      // The first call writes, and the next two find the file identical.
      ASSERT_TRUE(bridge::detail::write_worker_executable(dir.path(), bytes).ok());
    }
    c.change(path);

    auto written = bridge::detail::write_worker_executable(dir.path(), bytes);
    ASSERT_TRUE(written.ok()) << written.error();
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    // Whatever the change, the next call ends with a single-link 0755 file holding exactly the
    // embedded bytes.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_TRUE(read(path) == content);
  }
}

}  // namespace
}  // namespace bridge_host_test
}  // namespace shell
