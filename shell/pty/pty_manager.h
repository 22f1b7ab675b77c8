// The terminal sessions' shared state. The terminal subsystem fills it in;
// until then it only marks its place in the managed state.
#pragma once

namespace shell::pty {

struct PtyManager {};

}  // namespace shell::pty
