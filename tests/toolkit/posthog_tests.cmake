# PostHog and Metabase: processors and managers against the loopback vendor
# fake.
morvane_add_test(posthog_metabase_toolkit_test toolkit/posthog_metabase_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(posthog_metabase_toolkit_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
