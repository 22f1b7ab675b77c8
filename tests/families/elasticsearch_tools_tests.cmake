# The search-cluster tools through the tool executor, against the loopback
# vendor fake over HTTPS with the test CA.
morvane_add_test(elasticsearch_tools_test families/elasticsearch_tools_test.cpp morvane_worker_core)
target_compile_definitions(elasticsearch_tools_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
