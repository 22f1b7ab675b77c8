/*
 * Fetches a connector's assets from the asset service page by page. The constructor settles the
 * token and host from its arguments or the toolkit settings, and it refuses to build without both.
 * get_connector_assets posts one JSON request per page to
 * connectors/{master|proxy}/assets/models/get. It merges each page's first asset collection into
 * one object keyed by member.
 */
#include "core/utils/playbooks_client.h"

#include <exception>
#include <utility>

#include "common/http/client.h"
#include "core/errors.h"
#include "core/settings.h"

namespace morvane::toolkit {
namespace {

//! A reply naming more pages than this is not followed further.
constexpr int kMaxPages = 1000;
constexpr const char* kLocalServiceHost = "http://localhost:8080";

}  // namespace

PrototypeClient::PrototypeClient(std::optional<std::string> api_token, std::optional<std::string> api_host) {
  const auto& settings = toolkit_settings();
  // A token given explicitly, even an empty one, wins over the settings; an empty one is then
  // rejected below.
  if (!api_token) api_token = settings.is_prod_env ? settings.master_assets_token : settings.mrv_cloud_api_token;
  // Outside production no host is filled in, so a client made without api_host fails the check
  // below.
  if (!api_host && settings.is_prod_env) api_host = kLocalServiceHost;
  if (!api_token || api_token->empty() || !api_host || api_host->empty()) {
    throw ToolkitError("API token and API host must be provided");
  }
  token_ = std::move(*api_token);
  host_ = std::move(*api_host);
}

Json PrototypeClient::get_connector_assets(const std::string& connector_type, const std::string& connector_id,
                                           const std::string& asset_type, const std::optional<Json>& filters,
                                           std::optional<int> page_size) const {
  try {
    auto base = http::Url::parse_host(host_);
    if (!base) throw ToolkitError(base.error());
    const bool prod = toolkit_settings().is_prod_env;
    http::Url url = *base;
    url.segments({"connectors", prod ? "master" : "proxy", "assets", "models", "get"});
    Json collection = Json::object();
    int total_pages = 1;
    // total_pages starts at 1 and each reply can reset it, so the first reply sets the count.
    // kMaxPages caps a reply that names too many pages.
    for (int page = 1; page <= total_pages && page <= kMaxPages; ++page) {
      Json payload = {{"connector_type", connector_type}, {"connector_id", connector_id}, {"type", asset_type}};
      if (filters) payload["filters"] = *filters;
      payload["current_page"] = page;
      if (page_size) payload["page_size"] = *page_size;
      http::Request request = http::Request::post(url, http::Body::json(payload));
      request.headers = {{"Authorization", "Bearer " + token_}};
      request.total_timeout = EXTERNAL_CALL_TIMEOUT;
      auto reply = http::fetch_json(request);
      if (!reply) throw ToolkitError(reply.error().text);
      if (!reply->is_object()) throw ToolkitError("the reply is not an object");
      const auto pages = reply->find("total_pages");
      // A missing or non-integer total_pages keeps the previous count.
      if (pages != reply->end() && pages->is_number_integer()) total_pages = pages->get<int>();
      const auto assets = reply->find("assets");
      // A page with no assets array, or an empty one, adds nothing but does not stop the paging.
      if (assets == reply->end() || !assets->is_array() || assets->empty()) continue;
      // Only the first element of assets is read; any later ones are ignored.
      const Json& account = assets->front();
      if (!account.is_object()) throw ToolkitError("an asset collection is not an object");
      for (const auto& [member, kind] : account.items()) {
        const auto listed = kind.is_object() ? kind.find("assets") : kind.end();
        if (!kind.is_object() || listed == kind.end() || !listed->is_array()) continue;
        Json& merged = collection[member]["assets"];
        if (!merged.is_array()) merged = Json::array();
        // When a member appears on several pages, its asset lists are appended in page order.
        for (const auto& asset : *listed) merged.push_back(asset);
      }
    }
    return collection;
  } catch (const std::exception& error) {
    // Every failure, including the ToolkitErrors thrown above, is rethrown with this prefix.
    throw ToolkitError(std::string("Failed to get connector assets: ") + error.what());
  }
}

}  // namespace morvane::toolkit
