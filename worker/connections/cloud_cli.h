// Set-up and test of the AWS, Azure and Google Cloud command-line programs
// with a connector's credentials.
//
// A test (persist false) leaves the user's set-up alone: the program runs
// with a configuration of its own in a private 0700 folder, removed however
// the run ends. A save (persist true) sets the user's own configuration: the
// AWS default profile (written by this code, other profiles kept, the old
// file kept as ".bak"), the az login and subscription, the gcloud account
// and project.
//
// Secrets stay off argv where the program allows it: AWS keys go through the
// environment, the gcloud key through a 0600 file in a private folder that is
// removed on every path; az takes the secret only as its --password option.
// Nothing is ever installed: a missing program answers how to install it.
#pragma once

#include "worker/json_encoding.h"
#include "worker/logging.h"

namespace morvane::worker::connections {

//! {connected, source "aws", account, arn, user_id, region} or
//! {connected false, source, error}.
OrderedJson setup_and_test_aws_cli(Logger& log, const OrderedJson& entry, bool persist);
//! {connected, source "azure", subscription_name, subscription_id, tenant_id,
//! state} or {connected false, source, error}.
OrderedJson setup_and_test_azure_cli(Logger& log, const OrderedJson& entry, bool persist);
//! {connected, source "gcp", account, project} or {connected false, source,
//! error}.
OrderedJson setup_and_test_gcp_cli(Logger& log, const OrderedJson& entry, bool persist);

}  // namespace morvane::worker::connections
