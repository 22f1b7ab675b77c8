# BigQuery's processor and executor against the loopback vendor fake at the
# vendor's fixed host, through the client's test hooks.
morvane_add_test(big_query_toolkit_test toolkit/big_query_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(big_query_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
