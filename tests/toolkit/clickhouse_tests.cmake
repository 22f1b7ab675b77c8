# ClickHouse's processor and executor against a real ClickHouse server
# started in a temporary directory (tests/support/clickhouse_server.h).
morvane_add_test(clickhouse_toolkit_test toolkit/clickhouse_toolkit_test.cpp morvane_toolkit_core)
