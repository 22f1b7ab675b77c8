// Helpers for the worker-bridge tests: a temporary layout to run the shell
// from, a page that records events, and a record of the bridge's notices.
#pragma once

#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.h"
#include "shell/app/setup.h"
#include "shell/bridge/worker_bridge.h"
#include "shell/platform/app.h"
#include "tests/shell/test_support.h"
#include "tests/support/scoped_env.h"

namespace shell::testing {

namespace fs = std::filesystem;
using platform::Json;

//! Long enough for any machine; a wait that runs into it fails the test.
inline constexpr auto kPatience = std::chrono::seconds(60);

using morvane::testing::TempDir;

//! Runs the test from `dir` (the shell's working directory) and returns to
//! the previous one afterwards.
class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~WorkingDir() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  fs::path previous_;
};

//! Sets an environment variable for the test's duration.
using ScopedEnv = ::morvane::testing::ScopedEnv;

//! A page listening to some events; it keeps their payloads by event name.
class EventRecorder : public platform::MessageSink {
 public:
  static std::shared_ptr<EventRecorder> attach(platform::App& app, const std::vector<std::string>& events) {
    auto recorder = std::make_shared<EventRecorder>();
    auto connection = app.events().connect(recorder);
    for (const auto& event : events) (void)app.events().listen(connection, event);
    return recorder;
  }

  void deliver(std::string text) override {
    Json message = Json::parse(text);
    std::lock_guard lock(mutex_);
    received_.push_back({message["event"].get<std::string>(), message["payload"]});
    changed_.notify_all();
  }

  //! Payloads of `event` so far, in order.
  std::vector<Json> payloads(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<Json> found;
    for (const auto& [name, payload] : received_) {
      if (name == event) found.push_back(payload);
    }
    return found;
  }

  //! Waits until `done(payloads of event)` holds; false when it never did.
  bool wait_until(const std::string& event, const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      std::vector<Json> found;
      for (const auto& [name, payload] : received_) {
        if (name == event) found.push_back(payload);
      }
      return done(found);
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> received_;
};

//! Records the bridge's notices on standard output and standard error.
class ConsoleRecord {
 public:
  using Stream = morvane::ConsoleStream;

  ConsoleRecord() {
    morvane::set_console_observer([this](Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({stream, std::string(line)});
      changed_.notify_all();
    });
  }
  ~ConsoleRecord() { morvane::set_console_observer({}); }
  ConsoleRecord(const ConsoleRecord&) = delete;
  ConsoleRecord& operator=(const ConsoleRecord&) = delete;

  bool has(Stream stream, const std::string& line) {
    std::lock_guard lock(mutex_);
    return contains(stream, line);
  }
  bool wait_for(Stream stream, const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return contains(stream, line); });
  }
  //! The lines written to `stream` that start with `prefix`.
  std::vector<std::string> starting_with(Stream stream, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [s, text] : lines_) {
      if (s == stream && text.starts_with(prefix)) found.push_back(text);
    }
    return found;
  }

 private:
  bool contains(Stream stream, const std::string& line) const {
    for (const auto& [s, text] : lines_) {
      if (s == stream && text == line) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Stream, std::string>> lines_;
};

//! Changes the bridge's request time-out (under the bridge lock).
inline void set_request_timeout(platform::App& app, std::chrono::milliseconds timeout) {
  auto& state = app.state<bridge::WorkerBridge>();
  std::lock_guard lock(state.mutex);
  state.value.request_timeout = timeout;
}

//! The shell ignores SIGPIPE; so must a test that writes to a worker that
//! may have ended.
inline void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace shell::testing

namespace shell::testing {

//! A shell core with its worker started, on a data directory of its own: the
//! shell runs from a temporary folder and XDG_DATA_HOME points into it.
class ShellWithWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ignore_sigpipe();
    working_dir_.emplace(root_.path() / "shell");
    xdg_.emplace("XDG_DATA_HOME", (root_.path() / "xdg").string());
    fs::create_directories(data_dir());
    prepare();
    platform::AppOptions options;
    options.data_dir = data_dir();
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
    set_request_timeout(*app_, kPatience);
    auto started = command("start_python_bridge");
    ASSERT_TRUE(started.ok()) << started.error();
  }
  void TearDown() override {
    if (app_) (void)command("stop_python_bridge");
    app_.reset();
  }

  //! Runs before the shell starts, with the data directory in place.
  virtual void prepare() {}

  fs::path data_dir() const { return root_.path() / "xdg" / "com.morvane.morvane"; }
  platform::CommandOutcome command(const std::string& name, const Json& args = Json::object()) {
    return call(*app_, name, args);
  }
  //! A command that must succeed; its value.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto outcome = command(name, args);
    EXPECT_TRUE(outcome.ok()) << name << ": " << outcome.error();
    return outcome.ok() ? outcome.value() : Json();
  }

  ConsoleRecord console_;
  TempDir root_;
  std::optional<WorkingDir> working_dir_;
  std::optional<ScopedEnv> xdg_;
  std::unique_ptr<platform::App> app_;
};

}  // namespace shell::testing
