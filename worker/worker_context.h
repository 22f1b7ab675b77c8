// What every request thread of the worker shares. Made once at start-up and
// never destroyed: detached request threads may use it until the process ends.
#pragma once

#include <atomic>
#include <memory>

#include "worker/json_encoding.h"
#include "worker/toolkit_settings.h"

namespace morvane::worker {

class Logger;
class ProtocolWriter;

//! The parsed credentials file: one top-level member per connector, in file
//! order. Readers take a snapshot without a lock; a reload replaces the
//! whole mapping, so a request sees either the old or the new one.
class CredentialsSlot {
 public:
  //! The current mapping, or null when no credentials are loaded ("none").
  std::shared_ptr<const Json> get() const { return credentials_.load(); }
  //! Replaces the mapping; a null pointer means "none".
  void set(std::shared_ptr<const Json> credentials) { credentials_.store(std::move(credentials)); }

 private:
  std::atomic<std::shared_ptr<const Json>> credentials_;
};

struct WorkerContext {
  Logger& log;
  //! The only way to the protocol output; see protocol_writer.h.
  ProtocolWriter& writer;
  const ToolkitSettings& settings;
  CredentialsSlot credentials;
};

}  // namespace morvane::worker
