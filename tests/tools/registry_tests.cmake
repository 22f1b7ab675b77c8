# The worker's tool registry, definitions and executor.
morvane_add_test(registry_test tools/registry_test.cpp morvane_worker_core)
morvane_add_test(registry_executor_test tools/registry_executor_test.cpp morvane_worker_core)
