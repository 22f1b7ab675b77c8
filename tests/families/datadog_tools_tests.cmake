# The Datadog tools through the tool executor against the loopback fake of the
# Datadog API (tests/fakes/fake_vendor.mjs with tests/toolkit/fixtures/datadog/).
morvane_add_test(datadog_tools_test families/datadog_tools_test.cpp morvane_worker_core)
target_compile_definitions(datadog_tools_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
