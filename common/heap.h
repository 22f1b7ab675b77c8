// How much freed memory the process keeps for itself.
#pragma once

namespace morvane {

//! Fixes the allocator's thresholds so that what a large answer took goes
//! back to the system once it is freed. Left to itself the allocator raises
//! them after every large free and keeps that memory for good: a few hostile
//! or oversized streams would leave the process tens of megabytes above idle.
void return_freed_memory_to_the_system();

}  // namespace morvane
