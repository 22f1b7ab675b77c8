// How much of a long tool result travels to the interface at a time: the
// stream event of a result and a reopened investigation both carry its head,
// its size and a note, and the whole result is fetched when the user opens it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace morvane::worker {

//! The longest tool result text sent whole; a longer one is cut to its first
//! kToolOutputHeadBytes.
inline constexpr std::size_t kToolOutputEventBytes = 256 * 1024;
inline constexpr std::size_t kToolOutputHeadBytes = 16 * 1024;

//! "21.4 MB", "16 KB", "950 bytes".
std::string byte_size_text(std::size_t bytes);

//! The note that goes with a cut result of `size` bytes of which the first
//! `head` are shown: "The result is 21.4 MB; only its first 16 KB are shown
//! here. Open the tool call to load it whole."
std::string cut_result_note(std::size_t size, std::size_t head);

}  // namespace morvane::worker
