# Azure's client, processor and executors against the loopback vendor fake at
# the sign-in, Resource Manager and Log Analytics hosts, through the client's
# test hooks; an AKS cluster's objects from a second fake that wants the
# admin kubeconfig's client certificate.
morvane_add_test(azure_toolkit_test toolkit/azure_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(azure_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
