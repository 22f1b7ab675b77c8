/*
 * Runs the code host extractor's two steps through one GithubApiProcessor built from the token and
 * organisation. Each step walks a listing into a local array under a WalkBound sized by
 * walk_bound_. It then keys the listed items by name or login and stores the map with
 * create_or_update_model_metadata. Failures in the walk and in the keying are caught separately
 * and recorded, so items listed before a failed page or the bound's cut still reach the map. An
 * empty map is returned but not stored.
 */
#include "families/github/github_metadata_extractor.h"

#include <exception>
#include <utility>

#include "core/framework/asset_listing.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"

namespace morvane::toolkit {

GithubSourceMetadataExtractor::GithubSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                             std::string api_key, std::string org)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::GITHUB),
      processor_(std::move(api_key), std::move(org)) {}

CollectedModels GithubSourceMetadataExtractor::extract_repos() {
  return log_function_call("extract_repos", Json::array(), Json::object(), [&] {
    CollectedModels repos = CollectedModels::object();
    // The listing is read whole first (to its end or the bound), then each
    // repository's README: a failed page or the bound is recorded, and the
    // repositories listed before it are kept.
    Json listing = Json::array();
    // The bound's label names what was cut in the recorded failure, and walk_bound_ caps how many
    // items this walk appends to listing.
    extractors::WalkBound walk("repositories", walk_bound_);
    try {
      processor_.walk_repos(walk, listing);
    } catch (const std::exception& error) {
      record_failure("extract_repos", std::string("Error extracting Github repositories: ") + error.what());
    }
    try {
      // A throw while keying, such as from required_id on a repository without a usable name, ends
      // the loop through the outer catch below. The repositories already placed in repos stay and
      // are stored.
      for (const auto& repo : listed(listing, "")) {
        const std::string name = required_id(repo, "name", "A repository");
        OrderedJson entry = repo;
        try {
          // A README failure is caught for that repository alone, so the repository is still
          // stored, only without `readme`; a repository with no README simply gets no `readme`
          // key.
          if (auto readme = processor_.fetch_readme_content(name)) entry["readme"] = *readme;
        } catch (const std::exception& error) {
          record_failure("extract_repos", "Error fetching the README of " + name + ": " + error.what());
        }
        repos[name] = std::move(entry);
      }
    } catch (const std::exception& error) {
      record_failure("extract_repos", std::string("Error extracting Github repositories: ") + error.what());
    }
    // The map is stored only when it holds at least one entry. A walk that failed on its first
    // page therefore returns an empty map without a store call.
    if (!repos.empty()) create_or_update_model_metadata(core::protos::GITHUB_REPOSITORY, repos);
    return repos;
  });
}

CollectedModels GithubSourceMetadataExtractor::extract_members() {
  return log_function_call("extract_members", Json::array(), Json::object(), [&] {
    CollectedModels members = CollectedModels::object();
    // As the repositories: a failed page or the bound is recorded, and the
    // members listed before it are kept.
    Json listing = Json::array();
    extractors::WalkBound walk("members", walk_bound_);
    try {
      processor_.walk_members(walk, listing);
    } catch (const std::exception& error) {
      record_failure("extract_members", std::string("Error extracting Github members: ") + error.what());
    }
    try {
      for (const auto& member : listed(listing, "")) {
        // A later member with the same login replaces an earlier one in the map.
        members[required_id(member, "login", "A member")] = member;
      }
    } catch (const std::exception& error) {
      record_failure("extract_members", std::string("Error extracting Github members: ") + error.what());
    }
    if (!members.empty()) create_or_update_model_metadata(core::protos::GITHUB_MEMBER, members);
    return members;
  });
}

}  // namespace morvane::toolkit
