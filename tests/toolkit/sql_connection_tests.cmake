# The connection-string store: URIs read into their parts, and queries on
# real Debian PostgreSQL 15 and MariaDB servers started for the test and on
# SQLite files.
morvane_add_test(sql_connection_executor_test toolkit/sql_connection_executor_test.cpp morvane_toolkit_core)
