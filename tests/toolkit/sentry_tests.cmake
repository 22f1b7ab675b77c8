# The error-tracker family: its processor and executors against the loopback
# vendor fake, reached at the vendor's fixed host through the client's test
# hooks, with fixtures of real-shaped answers.
morvane_add_test(sentry_toolkit_test toolkit/sentry_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(sentry_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
