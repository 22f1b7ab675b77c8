# The Google Cloud tools through the tool executor, against the loopback
# vendor fake at Google's fixed hosts through the client's test hooks.
morvane_add_test(gcp_tools_test families/gcp_tools_test.cpp morvane_worker_core)
target_compile_definitions(gcp_tools_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
