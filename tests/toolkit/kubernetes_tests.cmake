# The kubectl runner against fake kubectl programs first on PATH.
morvane_add_test(kubernetes_toolkit_test toolkit/kubernetes_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(kubernetes_toolkit_test PRIVATE MORVANE_FAKE_CLI_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/cli")
# The runner with the real kubectl against the loopback vendor fake standing
# in for an API server over HTTPS with the test CA.
morvane_add_test(kubernetes_real_kubectl_test toolkit/kubernetes_real_kubectl_test.cpp morvane_toolkit_core)
target_compile_definitions(kubernetes_real_kubectl_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
