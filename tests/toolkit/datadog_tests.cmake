# The Datadog family: the processor and the manager's executors against the
# loopback vendor fake on Datadog's fixed host, with real-shaped fixtures.
morvane_add_test(datadog_executor_test toolkit/datadog_executor_test.cpp morvane_toolkit_core)
target_compile_definitions(datadog_executor_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
morvane_add_test(datadog_logic_test toolkit/datadog_logic_test.cpp morvane_toolkit_core)
target_compile_definitions(datadog_logic_test PRIVATE
  MORVANE_DATADOG_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/toolkit/fixtures/datadog")
