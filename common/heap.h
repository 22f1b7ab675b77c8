// How much freed memory the process keeps for itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

//! Fixes the allocator's thresholds so that what a large answer took goes
//! back to the system once it is freed. Left to itself the allocator raises
//! them after every large free and keeps that memory for good: a few hostile
//! or oversized streams would leave the process tens of megabytes above idle.
void return_freed_memory_to_the_system();

//! Appends `text` to `out`, giving the whole pages of `text` back to the
//! system as they are copied: `text` lies in a block its caller frees right
//! after (a large part of a value written into its line), which is then not
//! held twice meanwhile. The pages given back read as zeros; the block's own
//! first and last bytes, where the allocator keeps its records, are never
//! within a whole page of `text` and stay as they are.
void append_giving_back(std::string& out, std::string_view text);

}  // namespace morvane
