// A worker context whose log and protocol output tests can read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "worker/dispatcher.h"
#include "worker/logging.h"
#include "worker/protocol_writer.h"
#include "worker/worker_context.h"

namespace morvane::worker::testing {

//! An unnamed temporary file whose whole content can be read back.
class ScratchFile {
 public:
  ScratchFile() : fd_(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}
  ~ScratchFile() { ::close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int fd() const { return fd_; }
  std::string content() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t count; (count = ::pread(fd_, buffer, sizeof buffer, offset)) > 0; offset += count) {
      text.append(buffer, static_cast<size_t>(count));
    }
    return text;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream stream(content());
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
  }

 private:
  int fd_;
};

//! A context as the worker makes it, with the log and the protocol output in
//! scratch files.
struct TestContext {
  ScratchFile log_file;
  ScratchFile output_file;
  Logger log{log_file.fd()};
  ProtocolWriter writer{output_file.fd(), log};
  WorkerContext context{log, writer, toolkit::toolkit_settings(), {}, {}, {}};
};

//! The dispatcher over a TestContext, and the two ways tests call it.
class DispatcherCalls {
 protected:
  //! The method's result; a failure throws MethodFailure.
  OrderedJson call(std::string_view method, OrderedJson params = OrderedJson::object()) {
    return dispatcher_.handle_message(OrderedJson{{"id", 1}, {"method", method}, {"params", std::move(params)}});
  }
  //! The text of the method's failure; a method that answers fails the test.
  std::string failure_of(std::string_view method, OrderedJson params = OrderedJson::object()) {
    try {
      call(method, std::move(params));
    } catch (const MethodFailure& failure) {
      return failure.what();
    }
    ADD_FAILURE() << method << " did not fail";
    return {};
  }

  TestContext test_;
  Dispatcher dispatcher_{test_.context};
};

}  // namespace morvane::worker::testing
