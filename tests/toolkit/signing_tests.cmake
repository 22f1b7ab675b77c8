# RS256 JWTs and Google service-account tokens, against a loopback token
# endpoint (tests/fakes/fake_vendor.mjs, with the node found on PATH) at
# Google's token host, through the client's test hooks.
morvane_add_test(toolkit_signing_test toolkit/signing_test.cpp morvane_toolkit_core)
target_compile_definitions(toolkit_signing_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
