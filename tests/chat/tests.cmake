# Direct chat: the chat commands through the real shell core against the
# loopback fake provider (run with the node found on PATH).
morvane_add_test(chat_commands_test chat/chat_commands_test.cpp morvane_shell_core)
target_compile_definitions(chat_commands_test PRIVATE
  MORVANE_FAKE_PROVIDER="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_provider.mjs")
