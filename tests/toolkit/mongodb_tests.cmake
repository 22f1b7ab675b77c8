# MongoDB's processor and executor on libmongoc against the loopback fake
# that speaks the wire protocol.
morvane_add_test(mongodb_toolkit_test toolkit/mongodb_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(mongodb_toolkit_test PRIVATE
  MORVANE_FAKE_MONGODB="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_mongodb.mjs"
  MORVANE_MONGODB_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/toolkit/fixtures/mongodb")
