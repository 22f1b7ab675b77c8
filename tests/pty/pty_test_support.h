// A shell core with the terminal commands, and a page that records the
// terminal events it receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/storage/base64.h"
#include "shell/app/setup.h"
#include "shell/platform/app.h"
#include "common/storage/base64.h"
#include "tests/shell/test_support.h"
#include "tests/support/temp_dir.h"

namespace shell::pty::testing {

using platform::Json;

// Conditions are waited for with deadlines far beyond what any machine needs.
constexpr auto kPatience = std::chrono::seconds(60);

//! One terminal event as the page received it.
struct TerminalEvent {
  std::string name;  // "pty-output" or "pty-exit"
  uint64_t session_id = 0;
  std::string bytes;                  // pty-output: the decoded data (not kept in the record)
  size_t size = 0;                    // pty-output: the number of bytes
  std::optional<uint32_t> exit_code;  // pty-exit
  size_t output_before = 0;           // pty-exit: the session's output bytes received before it
};

//! Records every terminal event and joins each session's output; `on_output`,
//! when set, runs for each output event on the delivering thread before it
//! is recorded (a slow page).
class TerminalPage : public platform::MessageSink {
 public:
  std::function<void(const TerminalEvent&)> on_output;

  void deliver(std::string text) override {
    const Json message = Json::parse(text);
    TerminalEvent event;
    event.name = message.at("event").get<std::string>();
    const Json& payload = message.at("payload");
    event.session_id = payload.at("session_id").get<uint64_t>();
    if (event.name == "pty-output") {
      auto bytes = morvane::base64_decode(payload.at("data").get<std::string>());
      if (!bytes) throw std::runtime_error("pty-output data is not base64: " + bytes.error());
      event.bytes = std::move(*bytes);
      event.size = event.bytes.size();
      if (on_output) on_output(event);
    } else if (event.name == "pty-exit") {
      if (!payload.at("exit_code").is_null()) event.exit_code = payload.at("exit_code").get<uint32_t>();
    }
    std::lock_guard lock(mutex_);
    std::string& output = outputs_[event.session_id];
    output += event.bytes;
    event.bytes.clear();
    event.output_before = output.size();
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::vector<TerminalEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  //! Everything the session has output so far, joined.
  std::string output(uint64_t session_id) {
    std::lock_guard lock(mutex_);
    return outputs_[session_id];
  }

  //! Waits until the session's output contains `text`.
  bool wait_for_output(uint64_t session_id, const std::string& text) {
    std::unique_lock lock(mutex_);
    size_t from = 0;
    return changed_.wait_for(lock, kPatience, [&] {
      const std::string& output = outputs_[session_id];
      if (output.find(text, from) != std::string::npos) return true;
      if (output.size() >= text.size()) from = output.size() - text.size() + 1;
      return false;
    });
  }

  //! Waits for the session's exit event; answers it with the output that came
  //! before it.
  std::optional<std::pair<TerminalEvent, std::string>> wait_for_exit(uint64_t session_id) {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<TerminalEvent, std::string>> found;
    changed_.wait_for(lock, kPatience, [&] {
      for (const auto& event : events_) {
        if (event.session_id == session_id && event.name == "pty-exit") {
          found.emplace(event, outputs_[session_id].substr(0, event.output_before));
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TerminalEvent> events_;
  std::map<uint64_t, std::string> outputs_;
};

//! A shell core set up as the application sets it up, with one page that
//! listens to both terminal events. Sessions run /bin/sh in a fresh directory
//! unless a test says otherwise.
class TerminalFixture : public ::testing::Test {
 protected:
  TerminalFixture() : TerminalFixture(morvane::process_env()) {}
  explicit TerminalFixture(morvane::EnvLookup env)
      : data_dir_("morvane-pty-data"), work_dir_("morvane-pty-work"), app_(std::make_unique<platform::App>(options(env))) {
    set_up_app(*app_, "");
    page_ = std::make_shared<TerminalPage>();
    const auto connection = app_->events().connect(page_);
    EXPECT_TRUE(app_->events().listen(connection, "pty-output").ok());
    EXPECT_TRUE(app_->events().listen(connection, "pty-exit").ok());
  }

  platform::CommandOutcome call(const std::string& command, const Json& args) {
    return shell::testing::call(*app_, command, args);
  }

  //! Starts a session of 80 x 24 and answers its id.
  uint64_t spawn(const std::string& shell = "/bin/sh") {
    auto spawned = call("spawn_shell", {{"config", {{"shell", shell}, {"cwd", work_dir_.path().string()}, {"cols", 80}, {"rows", 24}}}});
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    return spawned.ok() ? spawned.value().at("session_id").get<uint64_t>() : ~uint64_t{0};
  }

  void type(uint64_t session_id, const std::string& bytes) {
    auto written = call("write_to_pty", {{"sessionId", session_id}, {"data", morvane::base64_encode(bytes)}});
    EXPECT_TRUE(written.ok()) << written.error();
  }

  //! Stops every session and thread of the core; the page keeps its record.
  void shut_down() { app_.reset(); }

  platform::AppOptions options(morvane::EnvLookup env) const {
    platform::AppOptions options;
    options.data_dir = data_dir_.path();
    options.env = std::move(env);
    return options;
  }

  morvane::testing::TempDir data_dir_;
  morvane::testing::TempDir work_dir_;
  std::unique_ptr<platform::App> app_;
  std::shared_ptr<TerminalPage> page_;
};

}  // namespace shell::pty::testing
