# Terminal sessions: the commands through the registry, and sessions on real
# pseudo-terminals running /bin/sh and /bin/bash.
morvane_add_test(pty_commands_test pty/pty_commands_test.cpp morvane_shell_core)
morvane_add_test(pty_session_test pty/pty_session_test.cpp morvane_shell_core)
