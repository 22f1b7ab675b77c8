# The SigNoz tools through the tool executor against the loopback fake SigNoz
# (tests/fakes/fake_vendor.mjs with the fixtures of tests/toolkit/fixtures/signoz/).
morvane_add_test(signoz_tools_test families/signoz_tools_test.cpp morvane_worker_core)
target_compile_definitions(signoz_tools_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
