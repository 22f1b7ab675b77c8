# The code host's family: its processors and executors against the loopback
# vendor fake, reached at the fixed API host through the client's test hooks.
morvane_add_test(github_toolkit_test toolkit/github_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(github_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
