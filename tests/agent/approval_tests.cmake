# Tool-call approvals: the approval store and pending tool calls on real
# SQLite files, the worker methods through the real worker, and the commands
# through the real shell core and the worker it carries.
morvane_add_test(agent_approval_store_test agent/approval_store_test.cpp morvane_worker_core)

morvane_add_test(agent_approval_worker_test agent/approval_worker_test.cpp morvane_worker_core)
target_compile_definitions(agent_approval_worker_test PRIVATE MORVANE_BRIDGE_PATH="$<TARGET_FILE:morvane_bridge>")
add_dependencies(agent_approval_worker_test morvane_bridge)

morvane_add_test(agent_approval_commands_test agent/approval_commands_test.cpp morvane_shell_core morvane_worker_blob
  morvane_worker_core)
