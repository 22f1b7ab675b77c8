# The HTTP task, Documentation, the agent-proxy relay, the OpenAI call and the
# refused user-supplied function, against the loopback vendor and provider
# fakes.
morvane_add_test(api_toolkit_test toolkit/api_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(api_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh"
  MORVANE_FAKE_PROVIDER="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_provider.mjs")
