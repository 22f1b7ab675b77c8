// The worker executable. Its request loop and dispatcher are not part of this
// build yet; it only says so and ends.
#include <iostream>

int main() {
  std::cerr << "morvane_bridge: the worker is not available in this build\n";
  return 1;
}
