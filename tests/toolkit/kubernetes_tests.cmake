# The kubectl runner against fake kubectl programs first on PATH.
morvane_add_test(kubernetes_toolkit_test toolkit/kubernetes_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(kubernetes_toolkit_test PRIVATE MORVANE_FAKE_CLI_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/cli")
