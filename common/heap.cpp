#include "common/heap.h"

#include <malloc.h>

namespace morvane {

void return_freed_memory_to_the_system() {
  // Blocks of 1 MiB and more are mapped on their own and unmapped when
  // freed; the top of the heap is given back past 4 MiB free.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace morvane
