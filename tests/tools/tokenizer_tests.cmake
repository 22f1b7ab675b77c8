# The worker's cl100k_base tokenizer.
morvane_add_test(tokenizer_test tools/tokenizer_test.cpp morvane_worker_core)
target_compile_definitions(tokenizer_test PRIVATE MORVANE_TOKENIZER_GOLDEN="${CMAKE_CURRENT_SOURCE_DIR}/tools/tokenizer_golden.json")
