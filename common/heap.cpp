#include "common/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace morvane {

void return_freed_memory_to_the_system() {
  // Blocks of 1 MiB and more are mapped on their own and unmapped when
  // freed; the top of the heap is given back past 4 MiB free.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void append_giving_back(std::string& out, std::string_view text) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  // The first whole page of the text: the one its first byte is on, when
  // that is the page's first byte, else the next one.
  std::uintptr_t released = (begin + page - 1) / page * page;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t step = std::min(kStep, text.size() - at);
    out.append(text.data() + at, step);
    at += step;
    // The whole pages now copied, up to the last one the copy ended in.
    const std::uintptr_t copied = (begin + at) / page * page;
    if (copied > released) {
      ::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
}

}  // namespace morvane
