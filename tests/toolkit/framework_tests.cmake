# The source-manager framework: task resolution and execution, the facade,
# and the result builders and executor-shape pieces that families share.
morvane_add_test(toolkit_framework_source_manager_test toolkit/framework_source_manager_test.cpp morvane_toolkit_core)
morvane_add_test(toolkit_framework_task_results_test toolkit/framework_task_results_test.cpp morvane_toolkit_core)
