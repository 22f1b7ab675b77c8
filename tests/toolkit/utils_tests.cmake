# The toolkit's utilities (time, rate-limited requests, LogQL, network map,
# names, call logging, the hosted asset service's client), the extractor and
# asset-manager bases, and the vendor fake they run against
# (tests/fakes/fake_vendor.mjs, with the node found on PATH).
morvane_add_test(toolkit_utils_logql_test toolkit/utils_logql_test.cpp morvane_toolkit_core)
morvane_add_test(toolkit_utils_functions_test toolkit/utils_functions_test.cpp morvane_toolkit_core)
morvane_add_test(toolkit_utils_vendor_test toolkit/utils_vendor_test.cpp morvane_toolkit_core)
target_compile_definitions(toolkit_utils_vendor_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
