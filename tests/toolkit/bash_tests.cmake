# The Bash family: local scripts, and scripts over SSH against Debian's sshd
# that the test starts on a free loopback port.
morvane_add_test(bash_toolkit_test toolkit/bash_toolkit_test.cpp morvane_toolkit_core)
