/*
 * Checks how the shell's command registry dispatches calls, and how the task runner behind async
 * commands grows and shrinks its thread pool. Most tests build an App under a temporary data
 * directory and install the shell's commands with set_up_app. Commands are invoked through `call`
 * or through App::invoke with a callback. The tests cover argument binding and its refusals, the
 * sync, async and deferred command modes, errors from handlers that throw, and the JSON page
 * messages that carry an invoke in and a result back out, including the size and depth limits on
 * those messages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "shell/app/setup.h"
#include "shell/platform/app.h"
#include "tests/shell/test_support.h"

namespace shell {
namespace dispatch_test {
namespace {

using platform::CommandContext;
using platform::CommandOutcome;
using platform::Json;
using testing::call;

// Every App in this file points at the same directory under the system temp path, so tests that
// write data share it across runs.
platform::AppOptions temp_options() {
  platform::AppOptions options;
  options.data_dir = std::filesystem::temp_directory_path() / "morvane-dispatch-test";
  return options;
}

// Binds a test command's arguments from fixed-width integers, so the table below can check range
// refusals.
struct ResizeArgs {
  uint32_t session_id;
  uint16_t rows;
  // "rows" is read as 16 bits, so 70000 (above 65535) is refused. "sessionId" is read as unsigned
  // 32 bits, so -1 is refused, and an argument sent as "session_id" counts as missing.
  static ResizeArgs read(const platform::ArgReader& r) { return {r.u32("sessionId"), r.u16("rows")}; }
};

// An empty name is accepted and simply leaves nothing between "Hello, " and "!".
TEST(Dispatch, GreetAnswersWithTheShellGreeting) {
  platform::App app(temp_options());
  set_up_app(app, "");
  auto outcome = call(app, "greet", {{"name", "Ada"}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), "Hello, Ada! You've been greeted from Shell!");
  // call answers a CommandOutcome, whose value() here holds the greeting text.
  EXPECT_EQ(call(app, "greet", {{"name", ""}}).value(), "Hello, ! You've been greeted from Shell!");
}

// Each bad call must fail, and the `runs` counter shows that resize_test's handler never ran for
// any of them. Binding, type checks and lookup all happen before the handler.
TEST(Dispatch, CallsThatCannotBeBoundAreRejectedBeforeTheHandlerRuns) {
  platform::App app(temp_options());
  set_up_app(app, "");
  std::atomic<int> runs{0};
  // Counts handler runs; it is atomic because async handlers run on runner threads, not on the
  // test thread.
  app.registry().add_async<ResizeArgs>("resize_test", [&](const ResizeArgs&, CommandContext&) -> CommandOutcome {
    ++runs;
    return Json();
  });

  struct Case {
    const char* command;
    Json args;
    const char* expected;
  };
  // Lookup is case-sensitive ("Greet" and "GREET" are unknown), an empty or null argument object
  // counts as a missing key, and get_app_version is not among the shell's commands.
  const Case cases[] = {
      {"greet", Json::object(), "invalid args `name` for command `greet`: missing required key name"},
      {"greet", Json(), "invalid args `name` for command `greet`: missing required key name"},
      {"greet", {{"name", 42}}, "invalid args `name` for command `greet`: expected a string, found a number"},
      {"greet", {{"name", nullptr}}, "invalid args `name` for command `greet`: expected a string, found null"},
      {"resize_test", {{"sessionId", 1}, {"rows", 70000}}, "invalid args `rows` for command `resize_test`: 70000 is out of range"},
      {"resize_test", {{"sessionId", -1}, {"rows", 24}}, "invalid args `sessionId` for command `resize_test`: -1 is out of range"},
      {"resize_test", {{"session_id", 1}, {"rows", 24}}, "invalid args `sessionId` for command `resize_test`: missing required key"},
      {"Greet", {{"name", "x"}}, "Command Greet not found"},
      {"GREET", {{"name", "x"}}, "Command GREET not found"},
      {"get_app_version", Json::object(), "Command get_app_version not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    // Each case goes through the same call helper that the valid call at the end uses.
    auto outcome = call(app, c.command, c.args);
    ASSERT_FALSE(outcome.ok());
    // rfind(expected, 0) == 0 holds only when the error starts with the expected text, so extra
    // detail after it is allowed.
    EXPECT_EQ(outcome.error().rfind(c.expected, 0), 0u) << outcome.error();
  }
  EXPECT_EQ(runs.load(), 0);
  // A well-formed call then runs the handler exactly once, which shows the earlier refusals were
  // not caused by a broken registration.
  EXPECT_TRUE(call(app, "resize_test", {{"sessionId", 1}, {"rows", 24}}).ok());
  EXPECT_EQ(runs.load(), 1);
}

// Counts the shell's own commands (plugin commands excluded) and shows which of them run
// synchronously on the calling thread.
TEST(Dispatch, TheRegistryHoldsTheShellsCommandsInTheirModes) {
  platform::App app(temp_options());
  set_up_app(app, "");
  std::set<std::string> shell_commands;
  std::set<std::string> sync_commands;
  for (const auto& name : app.registry().names()) {
    // Names starting with "plugin:" belong to plugins and are left out of the shell's count.
    if (name.starts_with("plugin:")) continue;
    shell_commands.insert(name);
    // find returns an entry whose mode records how the command was registered (sync, async or
    // deferred).
    if (app.registry().find(name)->mode == platform::CommandMode::Sync) sync_commands.insert(name);
  }
  // The count covers only names without the "plugin:" prefix, so adding or removing a shell
  // command changes this number.
  EXPECT_EQ(shell_commands.size(), 42u);
  // A delete waits for a running worker to re-read the file, so it is a task.
  EXPECT_EQ(sync_commands, (std::set<std::string>{"greet", "get_connector_credentials", "simulate_ai_chat"}));
  // A worker-backed command answers this fixed error until the bridge is started; nothing in this
  // test starts it.
  auto outcome = call(app, "get_index_stats", Json::object());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Worker bridge is not running. Call start_python_bridge first.");
  // A name is registered once.
  EXPECT_THROW(app.registry().add_sync<platform::NoArgs>(
                   "spawn_shell", [](const platform::NoArgs&, platform::CommandContext&) -> platform::CommandOutcome {
                     return Json();
                   }),
               std::logic_error);
}

// Shows that a long-running async command takes no thread that greet or another async command
// needs.
TEST(Dispatch, ALongAsyncCommandDoesNotDelayGreet) {
  platform::App app(temp_options());
  set_up_app(app, "");
  // The test holds the slow handler until it calls release.set_value; the shared future lets the
  // handler's lambda wait on it by reference.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> slow_started{false};
  // slow_started records that the handler was entered; it is atomic because the handler runs on a
  // runner thread.
  app.registry().add_async<platform::NoArgs>("slow_test", [&](const platform::NoArgs&, CommandContext&) -> CommandOutcome {
    slow_started = true;
    // Stands in for a command that runs for seconds (an investigation stream).
    released.wait_for(std::chrono::seconds(2));
    return Json("slow done");
  });

  std::promise<CommandOutcome> slow_result;
  // invoke does not wait for the handler; the callback fulfils slow_result whenever the outcome
  // arrives.
  app.invoke(0, "slow_test", Json::object(), [&](CommandOutcome outcome) { slow_result.set_value(outcome); });
  auto slow_future = slow_result.get_future();

  // greet completes while the slow command is still running.
  auto greeting = call(app, "greet", {{"name", "meanwhile"}});
  ASSERT_TRUE(greeting.ok());
  // A zero-length wait that times out means the slow command had not answered when greet came
  // back.
  EXPECT_EQ(slow_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // So does a second async command: the slow one holds no shared thread.
  app.registry().add_async<platform::NoArgs>("quick_test", [](const platform::NoArgs&, CommandContext&) -> CommandOutcome {
    return Json("quick");
  });
  // quick_test is registered after the slow call started, and it still completes while the slow
  // one holds its thread.
  EXPECT_EQ(call(app, "quick_test", Json::object()).value(), "quick");
  EXPECT_EQ(slow_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Releasing the gate lets the slow handler return, so get() below does not wait out the 2 s cap.
  release.set_value();
  EXPECT_EQ(slow_future.get().value(), "slow done");
}

// Needs no set_up_app: the only command involved is registered here.
TEST(Dispatch, AHandlerThatThrowsAnswersAnErrorText) {
  platform::App app(temp_options());
  app.registry().add_async<platform::NoArgs>("throws_test", [](const platform::NoArgs&, CommandContext&) -> CommandOutcome {
    throw std::runtime_error("disk on fire");
  });
  auto outcome = call(app, "throws_test", Json::object());
  ASSERT_FALSE(outcome.ok());
  // The exception's what() text follows "Command <name> failed: ".
  EXPECT_EQ(outcome.error(), "Command throws_test failed: disk on fire");
}

// A deferred handler receives a Completion and may answer after it returns, from any thread. Only
// the first call of the Completion reaches the caller.
TEST(Dispatch, ADeferredCommandAnswersOnceThroughItsCompletionAfterItReturned) {
  platform::App app(temp_options());
  std::promise<platform::Completion> handed_over;
  app.registry().add_deferred<platform::NoArgs>(
      "later_test", [&](const platform::NoArgs&, CommandContext&, platform::Completion done) {
        handed_over.set_value(std::move(done));
      });
  std::promise<void> second_reply;
  int replies = 0;
  std::promise<CommandOutcome> result;
  // `replies` counts callback runs. A second run would fulfil second_reply, and the check at the
  // end expects only one.
  app.invoke(0, "later_test", Json::object(), [&](CommandOutcome outcome) {
    if (++replies == 1) {
      result.set_value(std::move(outcome));
    } else {
      second_reply.set_value();
    }
  });
  // The handler has returned; nothing has answered yet.
  platform::Completion done = handed_over.get_future().get();
  auto answer = result.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // answered() is still false because the handler returned without calling `done`.
  EXPECT_FALSE(done.answered());

  // The lambda captures a copy of `done`; the second call through the same copy does not reach the
  // caller again.
  std::thread elsewhere([done] {
    done(Json("first"));
    done(Json("second"));
  });
  // join() makes the callback's writes to `replies` visible before they are checked below.
  elsewhere.join();
  EXPECT_EQ(answer.get().value(), "first");
  EXPECT_EQ(replies, 1);
}

// A deferred handler that drops its Completion, or throws before answering, still gets its caller
// an error. A handler that answers and then throws keeps its answer, and the exception is not
// reported.
TEST(Dispatch, ADeferredCommandThatThrowsOrNeverAnswersStillAnswersItsCaller) {
  platform::App app(temp_options());
  app.registry().add_deferred<platform::NoArgs>("dropped_test",
                                                [](const platform::NoArgs&, CommandContext&, platform::Completion) {});
  app.registry().add_deferred<platform::NoArgs>(
      "throws_later_test",
      [](const platform::NoArgs&, CommandContext&, platform::Completion) { throw std::runtime_error("boom"); });
  app.registry().add_deferred<platform::NoArgs>(
      "answers_then_throws_test", [](const platform::NoArgs&, CommandContext&, platform::Completion done) {
        done(Json("kept"));
        throw std::runtime_error("ignored");
      });
  struct Case {
    const char* command;
    CommandOutcome expected;
  };
  // Each expected outcome is a full CommandOutcome, compared by ok() and then by value or error
  // text.
  const Case cases[] = {
      {"dropped_test", morvane::Failure{"Command dropped_test failed: it gave no answer"}},
      {"throws_later_test", morvane::Failure{"Command throws_later_test failed: boom"}},
      {"answers_then_throws_test", Json("kept")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto outcome = call(app, c.command, Json::object());
    // ASSERT stops the case on a mismatch, so value() or error() below is only read on an outcome
    // of the expected kind.
    ASSERT_EQ(outcome.ok(), c.expected.ok());
    if (outcome.ok()) {
      EXPECT_EQ(outcome.value(), c.expected.value());
    } else {
      EXPECT_EQ(outcome.error(), c.expected.error());
    }
  }
}

// Waits until `done()` holds, checking again as other threads run.
template <class Done>
bool eventually(Done done) {
  // Gives up after 60 s of polling and answers false instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // yield lets the threads being waited on run between checks.
    std::this_thread::yield();
  }
  return true;
}

//! Posts `tasks` tasks that each wait for all the others to start, so that
//! each has a thread; true once all have started.
bool occupy_threads(platform::TaskRunner& runner, int tasks) {
  // The counter is shared-owned because posted tasks may still be running when this function
  // returns.
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int task = 0; task < tasks; ++task) {
    // A task can only finish once every other task has started, so `tasks` tasks need `tasks`
    // threads at once; a runner that cannot give them that leaves the count short until the 60 s
    // deadline.
    runner.post([started, tasks] {
      ++*started;
      eventually([&] { return started->load() == tasks; });
    });
  }
  // The caller's wait shares the same condition, so true means every task got its own thread.
  return eventually([&] { return started->load() == tasks; });
}

// With a 20 ms idle timeout, the 8 threads grown for occupy_threads all end once idle, and a later
// post must start a thread again.
TEST(Runtime, IdleThreadsEndAndThePoolGrowsAgainWhenWorkComes) {
  platform::TaskRunner runner(platform::TaskRunnerOptions{.idle_timeout = std::chrono::milliseconds(20)});
  constexpr int kTasks = 8;
  ASSERT_TRUE(occupy_threads(runner, kTasks));
  // Exactly one thread per task: the pool grew to 8 and no further.
  EXPECT_EQ(runner.thread_count(), size_t{kTasks});
  // The pool can shrink to zero threads when nothing is kept.
  ASSERT_TRUE(eventually([&] { return runner.thread_count() == 0; })) << runner.thread_count();

  std::promise<void> ran;
  runner.post([&] { ran.set_value(); });
  // The task only runs if the empty pool starts a new thread for it.
  ran.get_future().get();
}

// kept_threads = 2 keeps two threads alive however long they idle, while the other threads still
// retire after the 1 ms idle timeout.
TEST(Runtime, KeptThreadsStayWhenIdleAndTakeTheNextTasks) {
  platform::TaskRunner runner(
      platform::TaskRunnerOptions{.idle_timeout = std::chrono::milliseconds(1), .kept_threads = 2});
  // Six threads are grown first, so that four of them can retire.
  ASSERT_TRUE(occupy_threads(runner, 6));
  // The extra threads retire; the kept ones do not, however long they idle.
  ASSERT_TRUE(eventually([&] { return runner.thread_count() == 2; })) << runner.thread_count();
  // Fifty post-and-wait rounds, each checking that the count never drops below the two kept
  // threads.
  for (int round = 0; round < 50; ++round) {
    std::promise<void> ran;
    runner.post([&] { ran.set_value(); });
    ran.get_future().get();
    runner.drain();
    // The kept threads never retire; a thread started beside them (seen
    // once on a loaded machine) retires again.
    EXPECT_GE(runner.thread_count(), 2u);
  }
  // Any extra thread started during the rounds retires again, leaving exactly the two kept ones.
  EXPECT_TRUE(eventually([&] { return runner.thread_count() == 2; })) << runner.thread_count();
}

// With max_threads = 2, only two of the six tasks start; the rest wait in the queue, and the
// runner's destructor still runs every one.
TEST(Runtime, ACappedPoolQueuesTasksAndItsDestructorRunsEveryOne) {
  std::atomic<int> finished{0};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0};
  {
    platform::TaskRunner runner(platform::TaskRunnerOptions{.max_threads = 2});
    for (int task = 0; task < 6; ++task) {
      // Each task captures `gate` by value and the counters by reference; the counters outlive the
      // runner's scope.
      runner.post([&, gate] {
        ++started;
        gate.wait();
        ++finished;
      });
    }
    // Waits until the two threads are both blocked on the gate.
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    // Both threads are held at the gate: the other tasks wait in the queue.
    EXPECT_EQ(runner.thread_count(), 2u);
    EXPECT_EQ(started.load(), 2);
    // The gate must open inside the scope: the destructor waits for all six tasks, and each of
    // them blocks on the gate until it opens.
    open.set_value();
  }
  // All six finished by the time the runner was destroyed: the two held at the gate and the four
  // from the queue.
  EXPECT_EQ(finished.load(), 6);
}

// dispatch_page_message parses one page message, runs its invoke, and sends back a result message
// carrying the same id. It answers false, without running anything, for text it refuses.
TEST(Dispatch, PageMessagesAreAnsweredWithResultMessages) {
  platform::App app(temp_options());
  set_up_app(app, "");
  std::promise<std::string> answer;
  // The reply arrives through the callback, so the future waits for it before it is compared.
  EXPECT_TRUE(platform::dispatch_page_message(app, 0, R"({"type":"invoke","id":7,"cmd":"greet","args":{"name":"x"}})",
                                              [&](std::string text) { answer.set_value(text); }));
  EXPECT_EQ(Json::parse(answer.get_future().get()),
            Json::parse(R"({"type":"result","id":7,"ok":true,"value":"Hello, x! You've been greeted from Shell!"})"));

  std::vector<std::string> answers;
  auto collect = [&](std::string text) { answers.push_back(text); };
  // Text that is not JSON, or an invoke without an id, is dropped with no answer at all, since
  // there is no id to answer to.
  EXPECT_FALSE(platform::dispatch_page_message(app, 0, "not json", collect));
  EXPECT_FALSE(platform::dispatch_page_message(app, 0, R"({"type":"invoke","cmd":"greet"})", collect));
  EXPECT_TRUE(answers.empty());
  // With an id present but a non-string cmd, a failed result is sent back under that id, and the
  // call still answers false.
  EXPECT_FALSE(platform::dispatch_page_message(app, 0, R"({"type":"invoke","id":3,"cmd":5})", collect));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Json::parse(answers[0])["ok"], false);
  EXPECT_EQ(Json::parse(answers[0])["id"], 3);
}

// Compares result_message_text with an OrderedJson built member by member in the order type, id,
// ok, then value or error.
TEST(Dispatch, ResultMessagesKeepTheirTextForEveryKindOfValue) {
  // The text a page receives, member order and escapes included, as the
  // message object itself prints it.
  auto reference = [](const Json& id, const CommandOutcome& outcome) {
    // OrderedJson keeps members in insertion order, which fixes the byte order the comparison
    // depends on.
    morvane::OrderedJson message;
    message["type"] = "result";
    message["id"] = id;
    message["ok"] = outcome.ok();
    if (outcome.ok()) {
      message["value"] = outcome.value();
    } else {
      message["error"] = outcome.error();
    }
    return morvane::to_json_text(message);
  };
  // Covers null, strings that need escaping, a negative number, nested objects, a string holding
  // bytes that are not valid UTF-8, and a failure.
  const std::vector<CommandOutcome> outcomes = {
      Json(nullptr),
      Json("text with \"quotes\", ü, \u2028 and a\nbreak"),
      Json(-12.5),
      Json::parse(R"({"z":1,"a":[{"y":null,"b":true}],"m":{"k":"v"}})"),
      Json(std::string("not UTF-8: \xC3\x28")),
      morvane::Failure{"Worker bridge is not running"},
  };
  // Each outcome is checked both with a numeric id and with a null id.
  for (const Json& id : {Json(7), Json(nullptr)}) {
    for (const auto& outcome : outcomes) {
      EXPECT_EQ(platform::result_message_text(id, outcome), reference(id, outcome));
    }
  }
}

// Both hosts hand their messages to this path; the window host has no frame
// limit of its own.
TEST(Dispatch, PageMessagesTooLargeOrTooDeepAreRefusedBeforeAnyCommandRuns) {
  // The large message is the limit's worth of name bytes plus 57 bytes of envelope (54 before the
  // name and 3 after it). That puts it 57 bytes over, matching 47185977 against 47185920 in the
  // expected text.
  platform::App app(temp_options());
  set_up_app(app, "");
  const std::string greet = R"({"type":"invoke","id":5,"cmd":"greet","args":{"name":")";
  std::string large = greet + std::string(platform::kMaxPageMessageBytes, 'n') + R"("}})";
  // 30000 opening brackets under "extra" push the nesting far past 512. The id comes before them,
  // so the refusal can still carry id 5.
  std::string deep = greet + R"(x"},"extra":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  struct Case {
    std::string text;
    Json id;
    std::string error;
  };
  // The size refusal has a null id, because the size is checked before any JSON is read.
  const Case cases[] = {
      {std::move(large), nullptr,
       "Invalid invoke message: 47185977 bytes, more than the 47185920 accepted"},
      {std::move(deep), 5, "Invalid invoke message: JSON nested more than 512 levels deep"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> answers;
    // Both messages are refused with a false return value, yet each still gets exactly one failed
    // result message.
    EXPECT_FALSE(platform::dispatch_page_message(app, 0, c.text, [&](std::string text) { answers.push_back(text); }));
    ASSERT_EQ(answers.size(), 1u);
    // The answer is compared as parsed JSON, so member order and spacing do not matter here.
    EXPECT_EQ(Json::parse(answers[0]), (Json{{"type", "result"}, {"id", c.id}, {"ok", false}, {"error", c.error}}));
  }
}

}  // namespace
}  // namespace dispatch_test
}  // namespace shell
