# The asset index: engine and store, indexer transforms, query and search tools.
morvane_add_test(search_index_test search/index_test.cpp morvane_worker_core)
morvane_add_test(search_transform_test search/transform_test.cpp morvane_worker_core)
morvane_add_test(search_tools_test search/tools_test.cpp morvane_worker_core)
# The tool executor as a command, for the browser scenario of the asset search.
add_executable(morvane_run_tool search/run_tool.cpp)
target_link_libraries(morvane_run_tool PRIVATE morvane_worker_core)
