# The SigNoz family: the processor and executors against the loopback vendor
# fake speaking SigNoz's wire format, with fixtures of real-shaped answers.
morvane_add_test(signoz_executor_test toolkit/signoz_executor_test.cpp morvane_toolkit_core)
target_compile_definitions(signoz_executor_test PRIVATE
  MORVANE_SIGNOZ_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/toolkit/fixtures/signoz"
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
