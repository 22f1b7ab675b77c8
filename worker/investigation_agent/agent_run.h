// One run of the investigation agent: it loads or creates the investigation,
// runs tool calls the user approved since the last run, asks the model for an
// answer while streaming its text, runs the tools the model asks for turn
// after turn, pauses when a call needs the user's approval, saves the
// conversation and reports every step as stream frames.
//
// Thread: a run blocks its calling thread until it ends; runs of different
// investigations may go on at once. One investigation runs one run at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <cstddef>

#include "common/log.h"
#include "worker/json_encoding.h"

namespace morvane::worker {
class InvestigationDB;
namespace approvals {
class ApprovalManager;
}
}  // namespace morvane::worker

namespace morvane::worker::investigation_agent {

inline constexpr int kMaxToolTurns = 10;

//! The text of the tool results one run keeps whole, all calls together.
//! A result that would take the run past it keeps its first
//! kHeldResultHeadBytes and says why: the run's memory stays bounded
//! however many calls answer at a call's limit.
inline constexpr std::size_t kMaxHeldResultBytes = std::size_t{192} * 1024 * 1024;
inline constexpr std::size_t kHeldResultHeadBytes = 64 * 1024;

struct AgentRequest {
  std::string message;  // empty: continue the investigation (resume)
  OrderedJson metadata = OrderedJson::object();
  std::optional<std::string> investigation_id;
  OrderedJson credentials = OrderedJson::object();  // one member per configured connector
  OrderedJson history = OrderedJson::array();       // earlier {role, content} messages of the interface
  std::optional<std::string> model;
  std::string api_key;
  std::optional<std::string> provider;
};

//! Receives each frame as soon as it is produced, in order.
using FrameSink = std::function<void(const std::string& frame)>;
//! Lets the frames handed to the sink so far go on (see run_investigation_agent).
using FrameFlush = std::function<void()>;

//! Runs the agent for `request` to its end, handing every frame to `sink`.
//! Failures while setting up (the store, the resume of approved calls) are
//! thrown; failures after the run started become an "error" frame and the
//! conversation is saved with status "error".
//! When `flush` is set, the sink may hold the frames it gets until `flush` is
//! next called: the run calls it once the text frames of one read of the
//! model's stream have all been handed over, and after every other frame, so
//! that the text of one read goes on together and no frame waits for more
//! than the rest of its own read.
void run_investigation_agent(Logger& log, InvestigationDB& store, approvals::ApprovalManager& approvals,
                             const AgentRequest& request, const FrameSink& sink, const FrameFlush& flush = {});

}  // namespace morvane::worker::investigation_agent
