# The Kubernetes extractor with the real kubectl against the loopback vendor
# fake standing in for an API server over HTTPS with the test CA.
morvane_add_test(kubernetes_extractor_test extractors/kubernetes_extractor_test.cpp morvane_toolkit_core)
target_compile_definitions(kubernetes_extractor_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
# The Azure, CloudWatch, EC2 and GKE extractors against the loopback vendor
# fake: at Azure's and Google's fixed hosts through the client's test hooks,
# and at a signature-checking AWS endpoint.
morvane_add_test(cloud_extractors_test extractors/cloud_extractors_test.cpp morvane_toolkit_core)
target_compile_definitions(cloud_extractors_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
