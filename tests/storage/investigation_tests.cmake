# Investigation store: image-path confinement, the worker's store on real
# SQLite files, and the commands through the real shell and worker.
morvane_add_test(storage_image_paths_test storage/investigation_image_paths_test.cpp morvane_common)
morvane_add_test(storage_investigation_store_test storage/investigation_store_test.cpp morvane_worker_core)
morvane_add_test(storage_investigation_commands_test storage/investigation_commands_test.cpp morvane_shell_core morvane_worker_blob)
