# Agent runs through the real worker executable, a real SQLite file, the
# loopback fake provider and the fake command-line programs.
morvane_add_test(agent_run_test agent/agent_run_test.cpp morvane_worker_core)
target_compile_definitions(agent_run_test PRIVATE
  MORVANE_BRIDGE_PATH="$<TARGET_FILE:morvane_bridge>"
  MORVANE_FAKE_PROVIDER="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_provider.mjs"
  MORVANE_FAKE_KUBE_API="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_kube_api.mjs"
  MORVANE_FAKE_CLI_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/cli")
add_dependencies(agent_run_test morvane_bridge)
