# The AWS tools through the tool executor, against the loopback vendor fake at
# AWS's regional hosts (the client's test hooks); the fake checks every
# request's signature.
morvane_add_test(aws_tools_test families/aws_tools_test.cpp morvane_worker_core)
target_compile_definitions(aws_tools_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
