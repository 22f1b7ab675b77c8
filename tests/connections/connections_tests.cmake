# Connection tests and Kubernetes contexts: the worker's methods with the real
# kubectl or fake command-line programs first on PATH, and loopback fakes of
# the API servers.
foreach(test_name kubernetes_connection_test cloud_cli_test source_connection_test)
  morvane_add_test(${test_name} connections/${test_name}.cpp morvane_worker_core)
  target_compile_definitions(${test_name} PRIVATE
    MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
    MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh"
    MORVANE_FAKE_CLI_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/cli")
endforeach()

# The shell's commands against the real worker it carries.
morvane_add_test(connection_commands_test connections/connection_commands_test.cpp morvane_shell_core
  morvane_worker_blob)
target_compile_definitions(connection_commands_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
