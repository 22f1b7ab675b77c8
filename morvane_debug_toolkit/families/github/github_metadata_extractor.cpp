#include "families/github/github_metadata_extractor.h"

#include <exception>
#include <utility>

#include "core/framework/asset_listing.h"
#include "core/utils/logging_utils.h"

namespace morvane::toolkit {

GithubSourceMetadataExtractor::GithubSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                             std::string api_key, std::string org)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::GITHUB),
      processor_(std::move(api_key), std::move(org)) {}

CollectedModels GithubSourceMetadataExtractor::extract_repos() {
  return log_function_call("extract_repos", Json::array(), Json::object(), [&] {
    CollectedModels repos = CollectedModels::object();
    try {
      for (const auto& repo : listed(processor_.list_all_repos(), "")) {
        const std::string name = required_id(repo, "name", "A repository");
        OrderedJson entry = repo;
        if (auto readme = processor_.fetch_readme_content(name)) entry["readme"] = *readme;
        repos[name] = std::move(entry);
      }
    } catch (const std::exception& error) {
      record_failure("extract_repos", std::string("Error extracting Github repositories: ") + error.what());
    }
    if (!repos.empty()) create_or_update_model_metadata(core::protos::GITHUB_REPOSITORY, repos);
    return repos;
  });
}

CollectedModels GithubSourceMetadataExtractor::extract_members() {
  return log_function_call("extract_members", Json::array(), Json::object(), [&] {
    CollectedModels members = CollectedModels::object();
    try {
      for (const auto& member : listed(processor_.list_all_members(), "")) {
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
