// The worker bridge's shared state. The worker host fills it in; until then
// it only marks its place in the managed state.
#pragma once

namespace shell::bridge {

struct PythonBridge {};

}  // namespace shell::bridge
