// The Bash extractor: the remote server a connection reaches and the user
// it signs in as, one asset each. Nothing is asked of the server.
#pragma once

#include <optional>
#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/bash/bash_processor.h"

namespace morvane::toolkit {

class BashSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Builds the processor from the five settings (each may be empty).
  BashSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string remote_host = {},
                              std::string remote_password = {}, std::string remote_pem = {}, std::string port = {},
                              std::string remote_user = {});

  //! SSH_SERVER: the host, reduced (and kept so) to the part after the
  //! first "@" when it holds one -> {}. Nothing without a host.
  CollectedModels extract_ssh_server();
  //! SSH_USER: the user, else the part of the host before its first "@"
  //! -> {}. Nothing otherwise.
  CollectedModels extract_ssh_user();

 private:
  std::optional<std::string> remote_host_;
  std::optional<std::string> remote_user_;
  BashProcessor processor_;
};

}  // namespace morvane::toolkit
