/*
 * Builds the JENKINS_JOBS models in three steps: it tests the connection, walks every job and
 * folder through the processor's recursive listing, and stores each job that is not a folder under
 * its full path together with its parameter definitions. Listing gaps and failed parameter reads
 * are recorded as failures, and what was gathered is still stored. Items are handled in order of
 * folder depth, counted as the slashes in the full path.
 */
#include "families/jenkins/jenkins_metadata_extractor.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

JenkinsSourceMetadataExtractor::JenkinsSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                               std::string url, std::string username,
                                                               std::string api_token, bool crumb)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::JENKINS),
      processor_(std::make_unique<JenkinsAPIProcessor>(std::move(url), std::move(username), std::move(api_token),
                                                       crumb)) {}

CollectedModels JenkinsSourceMetadataExtractor::extract_jobs() {
  return extractors::guarded_extraction(
      *this, "extract_jobs", core::protos::JENKINS_JOBS, "Error extracting Jenkins jobs: ", [&](CollectedModels& jobs) {
        bool connected = false;
        try {
          // test_connection returns true only on 200 and throws otherwise, so this catch and the
          // false check below turn every failed test into a ToolkitError.
          connected = processor_->test_connection();
        } catch (const std::exception& error) {
          // A refused connection is this walk's failure, not an empty server.
          throw ToolkitError(std::string("Jenkins connection test failed: ") + error.what());
        }
        if (!connected) throw ToolkitError("Jenkins connection test failed.");
        log_info("Starting Jenkins job extraction...");
        std::vector<std::string> gaps;
        // The gaps are collected here and recorded just below, so one folder that cannot be listed
        // never stops the rest of the walk.
        const Json listing = processor_->get_all_jobs_recursive({}, 0, JenkinsAPIProcessor::kMaxDepth, &gaps);
        // What could not be listed is this walk's failure; what was listed
        // is still stored.
        for (auto& gap : gaps) record_failure("extract_jobs", "Error extracting Jenkins jobs: " + gap);
        if (listing.empty()) {
          log_info("No jobs found or error occurred while fetching jobs.");
          return;
        }
        log_info("Found " + std::to_string(listing.size()) + " total Jenkins jobs/folders");
        // std::map keeps its keys in ascending order, so "build" (depth 0) is stored before
        // "team/build" (depth 1) and "team/app/build" (depth 2); the pointers stay valid because
        // `listing` is const and is never changed.
        std::map<size_t, std::vector<const Json*>> by_depth;
        for (const auto& item : listing) {
          const std::string path = extractors::text_at(item, {"full_path"});
          by_depth[static_cast<size_t>(std::count(path.begin(), path.end(), '/'))].push_back(&item);
        }
        for (const auto& [depth, items] : by_depth) {
          log_info("Processing " + std::to_string(items.size()) + " items at depth " + std::to_string(depth));
          for (const Json* item : items) {
            const std::string path = extractors::text_at(*item, {"full_path"});
            // An item without a full_path is counted at depth 0 and is then skipped here.
            if (path.empty()) continue;
            const std::string job_class = extractors::text_at(*item, {"class"});
            const std::string lower = ascii_lower(job_class);
            // The match ignores case: any class whose lowercased text contains "folder" or
            // "directory" is treated as a folder.
            if (lower.find("folder") != std::string::npos || lower.find("directory") != std::string::npos) {
              log_info("Skipping folder (not saving to DB): " + path);
              continue;
            }
            Json job = {{"name", extractors::text_at(*item, {"name"})}, {"full_path", path}, {"class", job_class}};
            try {
              job["parameters"] = processor_->get_job_parameters(path);
            } catch (const std::exception& error) {
              // The job is kept; its parameters stay unknown rather than none.
              record_failure("extract_jobs", "Error reading the parameters of Jenkins job " + path + ": " + error.what());
            }
            // For "team/app/build", parent_folder is "team/app"; a top-level job gets no
            // parent_folder key.
            if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
              job["parent_folder"] = path.substr(0, slash);
            }
            log_info("Saving to DB: " + path);
            // Two items with the same full path keep only the one stored later.
            jobs[path] = std::move(job);
          }
        }
      });
}

}  // namespace morvane::toolkit
