// A search cluster spoken to as a plain REST service with basic
// authentication. Every call goes through the one HTTP client with the
// toolkit's external-call time-out; TLS is verified unless the connection
// says false. Index names reach the path only after check_index_name, as one
// encoded segment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

//! Throws ToolkitError unless `index` names exactly one index: the rules of
//! check_index_name, and no wildcard, no comma list and not "_all".
void check_single_index(std::string_view index);

class OpenSearchApiProcessor : public Processor {
 public:
  OpenSearchApiProcessor(std::string protocol, std::string host, std::string username, std::string password,
                         bool verify_certs = true, std::string port = {});

  //! True when the index listing is not empty; else throws
  //! "OpenSearchApiProcessor.test_connection:: Connection Error. No indices
  //! found for host: <base_url>".
  bool test_connection() override;
  Json query(const std::string& index, const Json& body);
  //! query's answer with its hits read in place (AnswerItems), at most
  //! `max_hits` of them kept.
  AnswerItems query_hits(const std::string& index, const Json& body, std::size_t max_hits);
  Json get_node_stats();
  Json get_index_stats();
  std::vector<std::string> fetch_indices();
  //! Deletes exactly one index (check_single_index).
  Json delete_index(const std::string& index);
  Json get_cluster_health();
  Json get_cluster_settings();
  Json get_cluster_stats();
  Json get_index_and_shard_recoveries();
  Json get_pending_tasks();
  Json get_tasks();
  //! {"api_response": rows}.
  Json get_indices();
  Json get_shards();

  //! "<protocol>://<host>[:<port>]": for texts, never with credentials.
  const std::string& base_url() const { return base_url_; }

 private:
  //! The decoded JSON of a 2xx answer that `shaped` accepts; anything else
  //! throws (logged): another status as "status N: " and the cluster's words,
  //! an HTML page, an empty body, broken JSON or JSON of another shape named
  //! against `expected`.
  //! Sends the request and answers its 2xx answer; anything else throws
  //! naming `described` ("POST <address>"), the status and the cluster's words.
  http::Response send_checked(const std::string& method, http::Url url, const std::optional<Json>& body,
                              const CallDeadline* deadline, std::string& described) const;
  Json make_request(const std::string& method, http::Url url, const std::optional<Json>& body = std::nullopt,
                    std::string_view expected = "JSON",
                    const std::function<bool(const Json&)>& shaped = [](const Json&) { return true; },
                    const CallDeadline* deadline = nullptr) const;
  //! make_request for a fixed path, wrapped in the operation's failure text.
  Json fetch(std::string_view operation, std::string_view what, std::initializer_list<std::string_view> segments,
             bool cat_json = false, std::string_view expected = "JSON",
             const std::function<bool(const Json&)>& shaped = [](const Json&) { return true; },
             const CallDeadline* deadline = nullptr) const;
  http::Url url() const;

  std::string base_url_;
  std::string username_;
  std::string password_;
  bool verify_certs_;
};

}  // namespace morvane::toolkit
