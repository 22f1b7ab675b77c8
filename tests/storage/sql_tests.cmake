# SQL plugin: the interface's connection rules and the migrations of
# assets.db, on real SQLite files, through the shell's commands.
morvane_add_test(storage_sql_migrations_test storage/sql_migrations_test.cpp morvane_shell_core)
morvane_add_test(storage_sql_plugin_test storage/sql_plugin_test.cpp morvane_shell_core)
