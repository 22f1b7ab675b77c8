# The Grafana tools against the loopback fake Grafana (tests/fakes/fake_vendor.mjs
# with the payloads of tests/fakes/grafana/).
morvane_add_test(grafana_tools_test families/grafana_tools_test.cpp morvane_worker_core)
target_compile_definitions(grafana_tools_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
