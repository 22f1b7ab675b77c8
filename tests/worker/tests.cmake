# The worker's tests. Unit tests link the worker's core; the process tests
# start the real morvane_bridge.
morvane_add_test(worker_encoding_test worker/encoding_test.cpp morvane_worker_core)
morvane_add_test(worker_dispatcher_test worker/dispatcher_test.cpp morvane_worker_core)
morvane_add_test(worker_params_reader_test worker/params_reader_test.cpp morvane_worker_core)
morvane_add_test(worker_request_test worker/request_test.cpp morvane_worker_core)
morvane_add_test(worker_startup_test worker/startup_test.cpp morvane_worker_core)

morvane_add_test(worker_process_test worker/process_test.cpp morvane_worker_core)
target_compile_definitions(worker_process_test PRIVATE MORVANE_BRIDGE_PATH="$<TARGET_FILE:morvane_bridge>")
add_dependencies(worker_process_test morvane_bridge)
