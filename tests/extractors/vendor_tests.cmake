# The metadata extractors of the observability, code-hosting, search and
# PostgreSQL connectors against the loopback vendor fake (fixed vendor hosts
# through the client's test hooks) and a real Debian PostgreSQL 15.
morvane_add_test(observability_extractors_test extractors/observability_extractors_test.cpp morvane_toolkit_core)
target_compile_definitions(observability_extractors_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
morvane_add_test(store_extractors_test extractors/store_extractors_test.cpp morvane_toolkit_core)
target_compile_definitions(store_extractors_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
