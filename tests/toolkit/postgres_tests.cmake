# PostgreSQL: the shared SQL task steps, and the processor and executor
# against a real Debian PostgreSQL 15 started for the test.
morvane_add_test(postgres_executor_test toolkit/postgres_executor_test.cpp morvane_toolkit_core)
