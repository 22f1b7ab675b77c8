// The walk table of a Kubernetes listing, met by every family that lists a
// cluster's objects (EKS, GKE, AKS): the pages one deployments listing
// answers in turn (the fake repeats the last), what the step keeps under a
// bound of kKubernetesWalkBound, and what its recorded failure says.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/walk_table.h"

namespace morvane::testing {

//! The bound the extractors are given for these rows.
inline constexpr size_t kKubernetesWalkBound = 4;

//! A listing's page: `names` as deployments, and `next` as its continue mark.
inline Json kubernetes_page(std::initializer_list<const char*> names, const std::string& next = "") {
  Json items = Json::array();
  for (const char* name : names) items.push_back({{"metadata", {{"name", name}, {"namespace", "jobs"}}}});
  Json page = {{"kind", "DeploymentList"}, {"items", items}, {"metadata", Json::object()}};
  if (!next.empty()) page["metadata"]["continue"] = next;
  return {{"json", page}};
}

//! What an API server answers while it is busy for an hour: 503 with a
//! Retry-After of 3600 (which kubectl sleeps out) and a Status of `words`.
inline Json kubernetes_busy_answer(const std::string& words) {
  return {{"status", 503},
          {"headers", {{"Retry-After", "3600"}}},
          {"json",
           {{"kind", "Status"},
            {"status", "Failure"},
            {"message", words},
            {"reason", "ServiceUnavailable"},
            {"code", 503}}}};
}

inline std::vector<WalkCase> kubernetes_walk_cases() {
  const Json html = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>"}};
  const Json refused = {{"status", 500},
                        {"json", {{"kind", "Status"}, {"status", "Failure"}, {"message", "etcd timed out"}}}};
  Json empty_pages = Json::array({kubernetes_page({"a"}, "m0")});
  for (int index = 1; index <= 30; ++index) empty_pages.push_back(kubernetes_page({}, "m" + std::to_string(index)));
  return {
      {"pages to the end", {kubernetes_page({"a", "b"}, "c2"), kubernetes_page({"c"})}, 3, {}},
      {"an empty page that says more follow is followed",
       {kubernetes_page({"a"}, "c2"), kubernetes_page({}, "c3"), kubernetes_page({"b"})}, 2, {}},
      {"exactly the bound", {kubernetes_page({"a", "b"}, "c2"), kubernetes_page({"c", "d"})}, 4, {}},
      // Counted as the pages arrive: the bound is met on page 2, and the
      // failing page after it is never asked for.
      {"past the bound",
       {kubernetes_page({"a", "b"}, "c2"), kubernetes_page({"c", "d", "e"}, "c3"), refused},
       4,
       {"stopped at 4 deployments; the rest was not listed"}},
      {"a later page fails",
       {kubernetes_page({"a", "b"}, "c2"), refused},
       2,
       {"page 2 of deployments failed after 2 were listed", "500", "etcd timed out"}},
      {"a later page is an HTML page",
       {kubernetes_page({"a", "b"}, "c2"), html},
       2,
       {"page 2 of deployments failed after 2 were listed", "HTML page", "not the API's answer",
        "Sign in to continue"}},
      {"a page repeats the page before",
       {kubernetes_page({"a", "b"}, "c2"), kubernetes_page({"a", "b"}, "c3")},
       2,
       {"page 2 of deployments repeats the page before it after 2 were listed"}},
      {"a next mark comes back",
       {kubernetes_page({"a"}, "c2"), kubernetes_page({"b"}, "c2")},
       2,
       {"page 2 of deployments gives a next mark an earlier page gave after 2 were listed"}},
      {"empty pages without end", empty_pages, 1, {"empty pages in a row that each said more follow"}},
      {"the first page fails", {refused}, 0, {"500", "etcd timed out"}},
  };
}

}  // namespace morvane::testing
