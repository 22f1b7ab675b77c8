# The Azure client-credentials token source and the small Kubernetes REST
# client, against the loopback vendor fake (the sign-in host through the
# client's test hooks; the cluster with its CA and client certificate in
# memory).
morvane_add_test(cloud_auth_test toolkit/cloud_auth_test.cpp morvane_toolkit_core)
target_compile_definitions(cloud_auth_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
