# The two search-cluster families: their processors and executors against the
# loopback vendor fake, and the pure pieces (intervals, index names, shapes).
morvane_add_test(elastic_search_toolkit_test toolkit/elastic_search_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(elastic_search_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
