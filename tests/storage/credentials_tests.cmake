# The credentials file: the YAML adapter, the shell's credential commands on
# real files, and the worker's loading, alone and through the real shell.
morvane_add_test(credentials_yaml_test storage/credentials_yaml_test.cpp morvane_common)
morvane_add_test(credentials_file_test storage/credentials_file_test.cpp morvane_shell_core)
morvane_add_test(credentials_worker_test storage/credentials_worker_test.cpp morvane_shell_core morvane_worker_core
  morvane_worker_blob)
