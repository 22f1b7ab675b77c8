/*
 * Collects the assets an extractor finds, publishes them when a host and token are set, and keeps
 * the registry of extractor factories by connector kind. Dates inside metadata travel as
 * one-member {"$datetime": seconds} objects. Publishing rewrites those objects as ISO text, then
 * posts the models to the asset service's register endpoint in batches. The facade keeps one
 * factory per kind, in registration order.
 */
#include "core/framework/source_metadata_extractor.h"

#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {
namespace {

constexpr const char* kDateMember = "$datetime";
constexpr size_t kPublishBatch = 100;
//! Nesting past this is left as it is.
constexpr int kMaxDateDepth = 64;

// Replaces, in place, every date value at or below `value` with its ISO text; a replaced object is
// not entered. Each nested object or array adds one to depth, so anything nested deeper than
// kMaxDateDepth keeps its date values.
template <class J>
void convert_dates(J& value, int depth) {
  if (depth > kMaxDateDepth) return;
  if (auto text = iso_text_of_date_value(Json(value))) {
    value = *text;
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) convert_dates(item, depth + 1);
  }
}

// Posts {"connector": {"name": ...}, "assets": [...]} with a bearer token. It then leaves `batch`
// as an empty array so the caller's loop can fill the next one. A failed send throws ToolkitError
// with the client's error text.
void post_batch(const http::Url& url, const std::string& token, const std::string& connector_name,
                OrderedJson& batch) {
  OrderedJson payload = {{"connector", {{"name", connector_name}}}, {"assets", std::move(batch)}};
  batch = OrderedJson::array();
  http::Request request = http::Request::post(url, http::Body::raw("application/json", to_json_text(payload)));
  request.headers = {{"Authorization", "Bearer " + token}};
  request.total_timeout = EXTERNAL_CALL_TIMEOUT;
  auto sent = http::send(request);
  if (!sent) throw ToolkitError(sent.error().text);
}

}  // namespace

// Precision is cut to microseconds first. Whole seconds stay an integer and any fraction makes a
// double: 2 s past the epoch gives {"$datetime": 2}, and 1.5 s gives {"$datetime": 1.5}.
Json date_value(std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  if (micros % 1'000'000 == 0) return {{kDateMember, micros / 1'000'000}};
  return {{kDateMember, static_cast<double>(micros) / 1e6}};
}

// Only an object whose sole member is a numeric $datetime is read. The fraction is rounded to
// microseconds, and one that rounds to a full second moves to the next second. So 1.9999996 gives
// 1970-01-01T00:00:02+00:00 with no fraction, while 1.25 gives 1970-01-01T00:00:01.250000+00:00.
std::optional<std::string> iso_text_of_date_value(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto found = value.find(kDateMember);
  if (found == value.end() || !found->is_number()) return std::nullopt;
  const double seconds = found->get<double>();
  // Years 1 to 9999, as ISO text holds them.
  if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds >= 253402300800.0) return std::nullopt;
  const double whole = std::floor(seconds);
  const auto micros = static_cast<long>(std::llround((seconds - whole) * 1e6));
  const std::time_t time = static_cast<std::time_t>(whole) + (micros == 1'000'000 ? 1 : 0);
  std::tm utc{};
  if (::gmtime_r(&time, &utc) == nullptr) return std::nullopt;
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string iso = text;
  if (micros != 0 && micros != 1'000'000) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    iso += fraction;
  }
  return iso + "+00:00";
}

SourceMetadataExtractor::SourceMetadataExtractor(std::string request_id_, std::string connector_name_,
                                                 Source source_, std::optional<std::string> api_host_,
                                                 std::optional<std::string> api_token_)
    : request_id(std::move(request_id_)),
      connector_name(std::move(connector_name_)),
      source(source_),
      api_host(std::move(api_host_)),
      api_token(std::move(api_token_)) {}

// Models are stored before any publishing, so get_collected_assets sees them even when publishing
// is skipped or fails. insert_or_assign reports whether the kind is new, and only then is it added
// to collection_order_.
void SourceMetadataExtractor::create_or_update_model_metadata(SourceModelType model_type,
                                                              CollectedModels collected_models) {
  const std::string kind = core::protos::SourceModelType_Name(model_type);
  const Json args = Json::array({kind, Json(collected_models)});
  log_function_call("create_or_update_model_metadata", args, Json::object(), [&] {
    const auto [stored, first_time] = collected_assets_.insert_or_assign(model_type, std::move(collected_models));
    if (first_time) collection_order_.push_back(model_type);
    // This is the stored copy, and convert_dates rewrites it below, so after a publish the
    // collected assets hold ISO texts instead of date values.
    auto& recorded = stored->second;
    if (!api_host || api_host->empty() || !api_token || api_token->empty()) {
      log_warning("API host or token not provided, skipping metadata update");
      return;
    }
    // Any failure, from a bad host to a failed post, is logged and ends publishing for this kind;
    // batches already posted stay posted. For example, 250 models go out as 100, 100 and 50.
    try {
      auto base = http::Url::parse_host(*api_host);
      if (!base) throw ToolkitError(base.error());
      http::Url url = *base;
      url.segments({"connectors", "proxy", "connector", "metadata", "register"});
      OrderedJson batch = OrderedJson::array();
      for (auto& [uid, metadata] : recorded.items()) {
        convert_dates(metadata, 0);
        batch.push_back({{"model_uid", uid}, {"model_type", kind}, {"metadata", metadata}});
        if (batch.size() == kPublishBatch) post_batch(url, *api_token, connector_name, batch);
      }
      if (!batch.empty()) post_batch(url, *api_token, connector_name, batch);
    } catch (const std::exception& error) {
      log_error("Error creating or updating model_type: " + kind + " with error: " + error.what());
    }
  });
}

void SourceMetadataExtractor::record_failure(std::string step, std::string error) {
  log_error(error);
  failures_.push_back({std::move(step), std::move(error)});
}

CollectedModels SourceMetadataExtractor::get_collected_assets(SourceModelType model_type) const {
  const auto found = collected_assets_.find(model_type);
  return found == collected_assets_.end() ? CollectedModels::object() : found->second;
}

// Registering a kind again replaces its factory in place, so the kind keeps the position of its
// first registration.
void SourceMetadataExtractorFacade::register_extractor(Source source, ExtractorFactory metadata_extractor) {
  for (auto& [registered_source, factory] : map_) {
    if (registered_source == source) {
      factory = std::move(metadata_extractor);
      return;
    }
  }
  map_.emplace_back(source, std::move(metadata_extractor));
}

const ExtractorFactory& SourceMetadataExtractorFacade::get_connector_metadata_extractor_class(
    Source connector_type) const {
  for (const auto& [source, factory] : map_) {
    if (source == connector_type) return factory;
  }
  throw ToolkitError("No metadata extractor found for connector type: " +
                     std::to_string(static_cast<int>(connector_type)));
}

std::vector<Source> SourceMetadataExtractorFacade::registered() const {
  std::vector<Source> sources;
  for (const auto& [source, factory] : map_) sources.push_back(source);
  return sources;
}

}  // namespace morvane::toolkit
