#include "worker/tokenizer/tokenizer.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/utf8.h"
#include "worker/logging.h"
#include "worker/tokenizer/byte_pair.h"
#include "worker/tokenizer/pre_tokenizer.h"

// The cl100k_base ranks file, embedded at build time (see worker/CMakeLists.txt).
extern "C" const char morvane_cl100k_ranks[];
extern "C" const char morvane_cl100k_ranks_end[];

namespace morvane::worker {
namespace {

using tokenizer_detail::CharClasses;
using tokenizer_detail::RankTable;

class Encoder {
 public:
  Encoder()
      : ranks_(RankTable::parse(std::string_view(morvane_cl100k_ranks, morvane_cl100k_ranks_end - morvane_cl100k_ranks))) {}

  std::vector<uint32_t> encode(std::string_view text) const {
    std::vector<uint32_t> ids;
    ids.reserve(text.size() / 3 + 1);
    each_piece(text, [&](std::string_view piece) { tokenizer_detail::byte_pair_encode(ranks_, piece, ids); });
    return ids;
  }

  // The length of encode(text) without keeping the ids.
  size_t count(std::string_view text) const {
    size_t count = 0;
    std::vector<uint32_t> ids;
    each_piece(text, [&](std::string_view piece) {
      ids.clear();
      tokenizer_detail::byte_pair_encode(ranks_, piece, ids);
      count += ids.size();
    });
    return count;
  }

 private:
  // Calls `use` with each piece of `text`, ill-formed UTF-8 repaired first.
  template <class Use>
  void each_piece(std::string_view text, Use&& use) const {
    std::string repaired;
    if (!is_valid_utf8(text)) {
      repaired = to_valid_utf8(text);
      text = repaired;
    }
    for (size_t offset = 0; offset < text.size();) {
      const size_t end = tokenizer_detail::piece_end(classes_, text, offset);
      use(text.substr(offset, end - offset));
      offset = end;
    }
  }

  RankTable ranks_;
  CharClasses classes_;
};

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
      return encoder->count(text);
    } catch (const std::exception& error) {
      worker_log().warning(std::string("⚠️ Token counting failed, counting characters / 4 instead: ") + error.what());
    }
  }
  return character_count(text) / 4;
}

}  // namespace morvane::worker
