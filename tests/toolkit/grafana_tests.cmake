# The Grafana, Grafana Loki and Mimir families: the pieces alone, then the
# processors and executors against the loopback vendor fake speaking
# Grafana's wire format, with fixtures of real-shaped answers.
morvane_add_test(grafana_logic_test toolkit/grafana_logic_test.cpp morvane_toolkit_core)
target_compile_definitions(grafana_logic_test PRIVATE
  MORVANE_GRAFANA_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/toolkit/fixtures/grafana")
morvane_add_test(grafana_executor_test toolkit/grafana_executor_test.cpp morvane_toolkit_core)
target_compile_definitions(grafana_executor_test PRIVATE
  MORVANE_GRAFANA_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/toolkit/fixtures/grafana"
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
