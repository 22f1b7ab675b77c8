// How a refresh walks one connector: the extractor built from the connector's
// credentials and the steps it runs, with the texts its log shows. The
// refresh methods (refresh_methods.h) run a plan and shape its result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/framework/source_metadata_extractor.h"
#include "worker/json_encoding.h"
#include "worker/logging.h"

namespace morvane::worker::refresh {

using toolkit::CollectedModels;
using toolkit::SourceMetadataExtractor;

enum class RefreshKind { full, individual };

//! One extraction method of a plan.
struct Step {
  //! The method's name: the `step` of a failure it raises.
  std::string method;
  //! What the progress line fetches ("Fetching <fetching>...").
  std::string fetching;
  //! "✅ Found <count> <noun>", or "✅ Found <noun> data" for steps without a count.
  std::string noun;
  //! "❌ Error extracting <error_noun>: <error>".
  std::string error_noun;
  bool counted = true;
  std::function<CollectedModels(SourceMetadataExtractor&)> run;
};

//! How a plan's steps run.
enum class StepMode {
  //! Numbered steps ("🔍 [n/N] Fetching ..."); a raising step is logged and
  //! listed, and the next one runs; "✅ <vendor> extraction complete" closes.
  numbered,
  //! One call after an announcing line; a raising call is logged and listed.
  announced,
  //! One call, not guarded: what it raises fails the request.
  single,
};

struct Plan {
  std::unique_ptr<SourceMetadataExtractor> extractor;
  StepMode mode = StepMode::numbered;
  std::vector<Step> steps;
  //! The vendor of the closing line (numbered) or the announcing line.
  std::string vendor;
  //! GitHub's closing line counts the repositories collected.
  bool github_summary = false;
};

//! The plan of `source` (already lower-cased for the individual refresh)
//! with `entry` its credentials entry (null for Kubernetes without one).
//! std::nullopt: the refresh has no extractor for the source. Throws when
//! the entry cannot be converted or the extractor cannot be built. Logs the
//! initialising lines.
std::optional<Plan> make_plan(Logger& log, RefreshKind kind, const std::string& source, const OrderedJson& entry,
                              const std::string& request_id);

}  // namespace morvane::worker::refresh
