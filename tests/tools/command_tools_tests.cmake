# The local command tools: approval rules, argv splitting, the process runner,
# and the tools run against fake kubectl, aws, az and gcloud programs.
morvane_add_test(command_tools_rules_test tools/command_tools_rules_test.cpp morvane_worker_core)
morvane_add_test(command_tools_run_test tools/command_tools_run_test.cpp morvane_worker_core)
target_compile_definitions(command_tools_run_test PRIVATE MORVANE_FAKE_CLI_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/cli")
