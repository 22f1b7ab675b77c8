# Context compaction: line samples, request compaction and reconstruction,
# reads of stored tool outputs, and the store's life across runs.
morvane_add_test(compaction_sampling_test compaction/sampling_test.cpp morvane_worker_core)
morvane_add_test(compaction_messages_test compaction/messages_test.cpp morvane_worker_core)
morvane_add_test(compaction_tool_data_test compaction/tool_data_test.cpp morvane_worker_core)
morvane_add_test(compaction_store_test compaction/store_test.cpp morvane_worker_core)
morvane_add_test(compaction_budget_test compaction/budget_test.cpp morvane_worker_core)
