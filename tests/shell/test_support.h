// Helpers for driving the shell core the way a host does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "shell/platform/app.h"

namespace shell::testing {

//! Invokes `command` and waits for its outcome.
inline platform::CommandOutcome call(platform::App& app, const std::string& command, const platform::Json& args,
                                     platform::ConnectionId connection = 0) {
  auto promise = std::make_shared<std::promise<platform::CommandOutcome>>();
  auto future = promise->get_future();
  app.invoke(connection, command, args, [promise](platform::CommandOutcome outcome) {
    promise->set_value(std::move(outcome));
  });
  return future.get();
}

//! A page that records the messages it receives.
class RecordingSink : public platform::MessageSink {
 public:
  void deliver(std::string text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

}  // namespace shell::testing
