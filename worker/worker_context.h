// What every request thread of the worker shares. Made once at start-up and
// never destroyed: detached request threads may use it until the process ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/settings.h"
#include "worker/json_encoding.h"

namespace morvane {
class Logger;
}  // namespace morvane

namespace morvane::worker {

class InvestigationDB;
class ProtocolWriter;
namespace approvals {
class ApprovalManager;
}  // namespace approvals

//! The parsed credentials file: one top-level member per connector, in file
//! order. Readers take a snapshot without a lock; a reload replaces the
//! whole mapping, so a request sees either the old or the new one.
class CredentialsSlot {
 public:
  //! The current mapping, or null when no credentials are loaded ("none").
  std::shared_ptr<const OrderedJson> get() const { return credentials_.load(); }
  //! Replaces the mapping; a null pointer means "none".
  void set(std::shared_ptr<const OrderedJson> credentials) { credentials_.store(std::move(credentials)); }

 private:
  std::atomic<std::shared_ptr<const OrderedJson>> credentials_;
};

//! A service made on first use and kept for the context's life; the layer
//! that owns the service makes it (see get_db, approvals::approval_manager).
template <class Service>
class ServiceSlot {
 public:
  template <class Make>
  Service& get(Make make) {
    std::lock_guard lock(mutex_);
    if (!service_) service_ = make();
    return *service_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Service> service_;
};

struct WorkerContext {
  Logger& log;
  //! The only way to the protocol output; see protocol_writer.h.
  ProtocolWriter& writer;
  //! The toolkit's settings, set once at start (see start_toolkit).
  const toolkit::ToolkitSettings& settings;
  CredentialsSlot credentials;
  //! The investigation store and the approval manager over it.
  ServiceSlot<InvestigationDB> store;
  ServiceSlot<approvals::ApprovalManager> approvals;
};

}  // namespace morvane::worker
