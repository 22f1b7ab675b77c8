#pragma once

namespace shell {

//! Starts the shell and returns the process exit status when it ends:
//! the window where a display exists, otherwise (or with `--serve`) the
//! loopback host. 101 when the application context cannot be built; 2 for
//! a bad command line.
int run(int argc, char** argv);

}  // namespace shell
