/*
 * Reports the SSH server and user of a Bash connector from its settings alone. Each extract method
 * builds a map keyed by the name, stores it with create_or_update_model_metadata and returns it,
 * all inside log_function_call. extract_ssh_server shortens remote_host_ in place, so calling it
 * first removes the user part that extract_ssh_user would otherwise fall back on.
 */
#include "families/bash/bash_metadata_extractor.h"

#include <utility>

#include "core/utils/logging_utils.h"

namespace morvane::toolkit {

namespace {

// Turns empty settings into absent ones, so the extract methods skip them.
std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// remote_host_ and remote_user_ are initialised from copies before the processor_ initialiser
// moves the originals away; this relies on the members' declaration order.
BashSourceMetadataExtractor::BashSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                         std::string remote_host, std::string remote_password,
                                                         std::string remote_pem, std::string port,
                                                         std::string remote_user)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::BASH),
      remote_host_(unless_empty(remote_host)),
      remote_user_(unless_empty(remote_user)),
      processor_(BashProcessor::Connection{std::move(remote_host), std::move(remote_user),
                                           std::move(remote_password), std::move(remote_pem), std::move(port)}) {}

CollectedModels BashSourceMetadataExtractor::extract_ssh_server() {
  return log_function_call("extract_ssh_server", Json::array(), Json::object(), [&] {
    CollectedModels servers = CollectedModels::object();
    if (!remote_host_) return servers;
    // Keeps what follows the first "@": "admin@db1" becomes "db1".
    if (const size_t at = remote_host_->find('@'); at != std::string::npos) remote_host_ = remote_host_->substr(at + 1);
    servers[*remote_host_] = OrderedJson::object();
    create_or_update_model_metadata(core::protos::SSH_SERVER, servers);
    return servers;
  });
}

CollectedModels BashSourceMetadataExtractor::extract_ssh_user() {
  return log_function_call("extract_ssh_user", Json::array(), Json::object(), [&] {
    CollectedModels users = CollectedModels::object();
    std::string user;
    if (remote_user_) {
      user = *remote_user_;
    } else if (remote_host_ && remote_host_->find('@') != std::string::npos) {
      user = remote_host_->substr(0, remote_host_->find('@'));
    }
    if (user.empty()) return users;
    users[user] = OrderedJson::object();
    create_or_update_model_metadata(core::protos::SSH_USER, users);
    return users;
  });
}

}  // namespace morvane::toolkit
