# The HTTP client: addresses, answers and retry waits alone, then whole calls
# against the loopback fake (tests/fakes/fake_vendor.mjs, with the node found on
# PATH), over HTTPS with a CA made at test time (tests/fakes/make_test_ca.sh).
morvane_add_test(http_url_test http/url_test.cpp morvane_http)
morvane_add_test(http_answer_test http/answer_test.cpp morvane_http)
morvane_add_test(http_client_test http/client_test.cpp morvane_http)
morvane_add_test(http_tls_test http/tls_test.cpp morvane_http)
foreach(test http_client_test http_tls_test)
  target_compile_definitions(${test} PRIVATE
    MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
    MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
endforeach()
