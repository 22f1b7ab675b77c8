# Google Cloud Monitoring's query texts, and the project listings against the
# loopback vendor fake at Google's fixed hosts through the client's test hooks.
morvane_add_test(gcm_toolkit_test toolkit/gcm_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(gcm_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
# The Google Cloud project listings against the same fake.
morvane_add_test(gcp_toolkit_test toolkit/gcp_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(gcp_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
# GKE: the container API on the same fake, a fake cluster on 127.0.0.1, and
# kubectl a script of the test's own on PATH.
morvane_add_test(gke_toolkit_test toolkit/gke_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(gke_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
