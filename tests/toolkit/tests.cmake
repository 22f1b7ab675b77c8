# The connectors toolkit's core: schemas, JSON forms, credential conversion
# and static mappings.
morvane_add_test(toolkit_schema_test toolkit/schema_test.cpp morvane_toolkit_core)
morvane_add_test(toolkit_proto_json_test toolkit/proto_json_test.cpp morvane_toolkit_core)
target_compile_definitions(toolkit_proto_json_test PRIVATE
  MORVANE_JSON_FORMS="${CMAKE_CURRENT_SOURCE_DIR}/toolkit/json_forms.json")
# The chain test reads entries written by the shell's own credential writer.
morvane_add_test(toolkit_credentials_test toolkit/credentials_test.cpp morvane_toolkit_core)
target_sources(toolkit_credentials_test PRIVATE ${PROJECT_SOURCE_DIR}/shell/credentials/connector_keys.cpp)
morvane_add_test(toolkit_static_mappings_test toolkit/static_mappings_test.cpp morvane_toolkit_core)
