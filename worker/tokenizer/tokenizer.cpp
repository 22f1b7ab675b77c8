#include "worker/tokenizer/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/utf8.h"
#include "worker/logging.h"
#include "worker/tokenizer/byte_pair.h"

// The cl100k_base ranks file, embedded at build time (see worker/CMakeLists.txt).
extern "C" const char morvane_cl100k_ranks[];
extern "C" const char morvane_cl100k_ranks_end[];

namespace morvane::worker {
namespace {

using tokenizer_detail::RankTable;

// The encoding's pre-tokenising pattern: contractions, words with one leading
// non-letter, numbers of up to three digits, punctuation runs, and whitespace
// (a run before a word leaves its last blank to that word).
constexpr std::string_view split_pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

struct CodeDeleter { void operator()(pcre2_code* code) const { pcre2_code_free(code); } };
struct MatchDataDeleter { void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); } };
struct JitStackDeleter { void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); } };
struct MatchContextDeleter { void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); } };

class Encoder {
 public:
  Encoder() : ranks_(RankTable::parse(std::string_view(morvane_cl100k_ranks, morvane_cl100k_ranks_end - morvane_cl100k_ranks))) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pattern_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(split_pattern.data()), split_pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
    if (!pattern_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::runtime_error("the split pattern does not compile: " + std::string(reinterpret_cast<char*>(message)));
    }
    // Without JIT support the interpreter matches the same pieces.
    jit_ = pcre2_jit_compile(pattern_.get(), PCRE2_JIT_COMPLETE) == 0;
  }

  std::vector<uint32_t> encode(std::string_view text) const;

 private:
  RankTable ranks_;
  std::unique_ptr<pcre2_code, CodeDeleter> pattern_;
  bool jit_ = false;
};

// Per-thread match state, so that threads share only read-only tables.
struct MatchState {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> jit_stack;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
};

MatchState& match_state(const pcre2_code* pattern) {
  thread_local MatchState state;
  if (!state.data) {
    state.data.reset(pcre2_match_data_create_from_pattern(pattern, nullptr));
    state.context.reset(pcre2_match_context_create(nullptr));
    state.jit_stack.reset(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr));
    if (!state.data || !state.context || !state.jit_stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(state.context.get(), nullptr, state.jit_stack.get());
  }
  return state;
}

std::vector<uint32_t> Encoder::encode(std::string_view text) const {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 3 + 1);
  MatchState& state = match_state(pattern_.get());
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t offset = 0;
  while (offset < text.size()) {
    int matched = jit_ ? pcre2_jit_match(pattern_.get(), subject, text.size(), offset, 0, state.data.get(), state.context.get())
                       : pcre2_match(pattern_.get(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, state.data.get(), state.context.get());
    if (matched < 0) {
      // Every character starts some alternative, so this is a matcher limit.
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(matched, message, sizeof message);
      throw std::runtime_error("pre-tokenising failed: " + std::string(reinterpret_cast<char*>(message)));
    }
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(state.data.get());
    if (range[0] != offset || range[1] <= range[0]) throw std::runtime_error("pre-tokenising skipped text");
    tokenizer_detail::byte_pair_encode(ranks_, text.substr(range[0], range[1] - range[0]), ids);
    offset = range[1];
  }
  return ids;
}

// The encoder, built on first use; null when it could not be built (the
// cause is logged once).
const Encoder* shared_encoder() {
  static const std::unique_ptr<Encoder> encoder = []() -> std::unique_ptr<Encoder> {
    try {
      return std::make_unique<Encoder>();
    } catch (const std::exception& error) {
      worker_log().warning(std::string("⚠️ cl100k_base tokenizer unavailable, counting characters / 4 instead: ") + error.what());
      return nullptr;
    }
  }();
  return encoder.get();
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

std::vector<uint32_t> encode_cl100k(std::string_view text) {
  const Encoder* encoder = shared_encoder();
  if (encoder == nullptr) throw std::runtime_error("the cl100k_base tokenizer is unavailable");
  return encoder->encode(text);
}

size_t count_tokens(std::string_view text, std::string_view model) {
  if (text.empty()) return 0;
  if (const Encoder* encoder = shared_encoder()) {
    try {
      return encoder->encode(text).size();
    } catch (const std::exception& error) {
      worker_log().warning(std::string("⚠️ Token counting failed, counting characters / 4 instead: ") + error.what());
    }
  }
  return character_count(text) / 4;
}

}  // namespace morvane::worker
