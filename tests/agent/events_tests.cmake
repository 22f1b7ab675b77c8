# The investigation agent's stream events and their frames, the indented JSON
# text of tool output, and the system prompt and tool context.
morvane_add_test(agent_events_frames_test agent/events_frames_test.cpp morvane_worker_core)
morvane_add_test(agent_events_prompt_test agent/events_prompt_test.cpp morvane_worker_core)
