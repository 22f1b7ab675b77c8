/*
 * Builds the Metabase connector form, with a URL field and an API key field marked sensitive. It
 * turns a connector's stored keys into a MetabaseApiProcessor and runs that processor's connection
 * test. Every exception the test or the processor's construction throws becomes a logged (false,
 * text) pair.
 */
#include "families/metabase/metabase_source_manager.h"

#include "families/metabase/metabase_api_processor.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

MetabaseSourceManager::MetabaseSourceManager() {
  using protos::STRING;
  source = protos::METABASE;
  FormConfig config;
  config.name = "Metabase Connection";
  config.description = "Connect to Metabase with an API key.";
  config.form_fields = {
      {"METABASE_URL", form_field("metabase_url", "Metabase URL", STRING)},
      {"METABASE_API_KEY", sensitive(form_field("metabase_api_key", "API Key", STRING))},
  };
  connector_form_configs = {config};
  // The type name is paired with the ANALYTICS category.
  connector_type_details = {"METABASE", std::string(ANALYTICS)};
}

std::unique_ptr<Processor> MetabaseSourceManager::get_connector_processor(const Connector& connector,
                                                                          const Json& /*options*/) const {
  // The credentials dictionary is built from the connector's type and keys. A key missing from it
  // becomes an empty string rather than an error, so the processor is built anyway.
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Metabase connector");
  return std::make_unique<MetabaseApiProcessor>(arguments->value("metabase_url", ""),
                                                arguments->value("metabase_api_key", ""));
}

std::pair<bool, std::string> MetabaseSourceManager::test_metabase_connection(const Connector& connector) const {
  try {
    // The processor is built inside the try, so the missing-arguments error above is caught,
    // logged and answered like a failed test.
    if (get_connector_processor(connector)->test_connection()) return {true, "Metabase connection successful."};
    return {false, "Metabase connection test failed."};
  } catch (const std::exception& error) {
    log_error(std::string("Error testing Metabase connection: ") + error.what());
    // The failure's own text is returned, so the caller sees, for example, "Metabase connection
    // timed out: ..." rather than the generic failure line.
    return {false, error.what()};
  }
}

ConnectionTestOutcome MetabaseSourceManager::test_connector(const Connector& connector) const {
  auto [ok, text] = test_metabase_connection(connector);
  return {ok, std::move(text)};
}

}  // namespace morvane::toolkit
