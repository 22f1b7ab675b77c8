# The PostgreSQL tool through the tool executor against a real Debian
# PostgreSQL 15 started for the test, and its approval rule.
morvane_add_test(postgresql_tools_test families/postgresql_tools_test.cpp morvane_worker_core)
