# Model-provider streaming: the event-stream reader, the conversation
# clean-up and conversion, and both providers' clients against the loopback
# fake provider (run with the node found on PATH).
morvane_add_test(provider_sse_test agent/provider_sse_test.cpp morvane_worker_core)
morvane_add_test(provider_conversation_test agent/provider_conversation_test.cpp morvane_worker_core)
morvane_add_test(provider_client_test agent/provider_client_test.cpp morvane_worker_core)
target_compile_definitions(provider_client_test PRIVATE MORVANE_FAKE_PROVIDER="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_provider.mjs")
