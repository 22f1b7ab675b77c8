# The steps that every connector family's tool functions share: the guard,
# the connector, the shaped results and the time-window parsers.
morvane_add_test(families_adapter_test families/adapter_test.cpp morvane_worker_tools)
