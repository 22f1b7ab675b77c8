# The shell's worker bridge: protocol units, the host against scripted fake
# workers, and the host against the real worker embedded in the shell.
morvane_add_test(shell_bridge_protocol_test shell/bridge_protocol_test.cpp morvane_shell_core)

morvane_add_test(shell_bridge_host_test shell/bridge_host_test.cpp morvane_shell_core)
target_compile_definitions(shell_bridge_host_test PRIVATE MORVANE_FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes")

morvane_add_test(shell_bridge_worker_test shell/bridge_worker_test.cpp morvane_shell_core morvane_worker_blob)
