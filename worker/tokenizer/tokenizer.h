// Token counts under the cl100k_base encoding, the one used for "gpt-4".
//
// The merge ranks are embedded in the worker at build time; a text is split
// into pieces by the encoding's pre-tokenising pattern and each piece is
// byte-pair encoded. Safe to call from any thread; nothing is cached per text.
// A long text is counted on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morvane::worker {

//! The number of tokens of `text` for `model`: 0 for an empty text, else its
//! cl100k_base token count (every model name uses that encoding). When the
//! encoder cannot be used (a warning is logged) the count is the number of
//! characters divided by 4, rounded down.
size_t count_tokens(std::string_view text, std::string_view model = "gpt-4");

//! count_tokens of `text` walked in `parts` stretches at once, a thread
//! each; count_tokens does so by itself for texts of hundreds of kilobytes.
//! The count is the one of a single walk. Throws std::runtime_error when
//! the encoder is unavailable.
size_t count_tokens_in_parts(std::string_view text, size_t parts);

//! The cl100k_base token ids of `text`. Ill-formed UTF-8 is replaced by
//! U+FFFD first; "<|endoftext|>" and similar are encoded as ordinary text.
//! Throws std::runtime_error when the encoder is unavailable.
std::vector<uint32_t> encode_cl100k(std::string_view text);

}  // namespace morvane::worker
