# Images: the shell's image file store through its commands, and the worker's
# image utilities.
morvane_add_test(storage_image_store_test storage/image_store_test.cpp morvane_shell_core)
morvane_add_test(storage_image_utils_test storage/image_utils_test.cpp morvane_worker_core)
