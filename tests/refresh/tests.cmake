# The worker's refresh and index methods through its dispatcher (loopback
# vendor fakes, the real kubectl), and one refresh through the real worker.
morvane_add_test(refresh_methods_test refresh/refresh_methods_test.cpp morvane_worker_core)
target_compile_definitions(refresh_methods_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh"
  MORVANE_BRIDGE_PATH="$<TARGET_FILE:morvane_bridge>")
add_dependencies(refresh_methods_test morvane_bridge)

# The shell's index commands: alone with a scripted worker call, and against
# the real worker that the shell carries.
morvane_add_test(index_commands_test refresh/index_commands_test.cpp morvane_shell_core morvane_worker_blob)
target_compile_definitions(index_commands_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
