#include "worker/tokenizer/tokenizer.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/regex.h"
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

class Encoder {
 public:
  Encoder()
      : ranks_(RankTable::parse(std::string_view(morvane_cl100k_ranks, morvane_cl100k_ranks_end - morvane_cl100k_ranks))),
        pattern_(compile_split_pattern()) {}

  std::vector<uint32_t> encode(std::string_view text) const;

 private:
  static Regex compile_split_pattern() {
    RegexOptions options;
    // The engine's own default limits: every text is split, however long.
    options.match_limit = 10'000'000;
    options.depth_limit = 10'000'000;
    auto pattern = Regex::compile(split_pattern, options);
    if (!pattern) throw std::runtime_error("the split pattern does not compile: " + pattern.error());
    return std::move(pattern).value();
  }

  RankTable ranks_;
  Regex pattern_;
};

std::vector<uint32_t> Encoder::encode(std::string_view text) const {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 3 + 1);
  size_t offset = 0;
  while (offset < text.size()) {
    const Regex::Match piece = pattern_.search(text, offset);
    // Every character starts some alternative, so no match is a matcher limit.
    if (piece.outcome != Regex::Outcome::found) throw std::runtime_error("pre-tokenising failed: " + piece.error);
    if (piece.begin != offset || piece.end <= piece.begin) throw std::runtime_error("pre-tokenising skipped text");
    tokenizer_detail::byte_pair_encode(ranks_, text.substr(piece.begin, piece.end - piece.begin), ids);
    offset = piece.end;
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
