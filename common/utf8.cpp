#include "common/utf8.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane {
namespace {

// What a byte allows as the start of a sequence: its length (0 when it
// cannot start one, 1 for ASCII) and the range of the byte after it, which
// rules out overlong forms, surrogates and values past U+10FFFF.
struct Lead {
  uint8_t length = 0;
  uint8_t low = 0x80, high = 0xBF;
};

constexpr std::array<Lead, 256> make_leads() {
  std::array<Lead, 256> leads{};
  for (unsigned byte = 0; byte < 0x80; ++byte) leads[byte].length = 1;
  for (unsigned byte = 0xC2; byte <= 0xDF; ++byte) leads[byte].length = 2;
  for (unsigned byte = 0xE0; byte <= 0xEF; ++byte) leads[byte].length = 3;
  for (unsigned byte = 0xF0; byte <= 0xF4; ++byte) leads[byte].length = 4;
  leads[0xE0].low = 0xA0;
  leads[0xED].high = 0x9F;
  leads[0xF0].low = 0x90;
  leads[0xF4].high = 0x8F;
  return leads;
}
constexpr std::array<Lead, 256> kLeads = make_leads();

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The sequence at `at` (a byte of `end - at` > 0) as utf8_sequence_length
// measures it.
inline size_t sequence_at(const unsigned char* at, const unsigned char* end, size_t& maximal) {
  const Lead lead = kLeads[at[0]];
  maximal = 1;
  if (lead.length <= 1) return lead.length;
  const size_t left = static_cast<size_t>(end - at);
  if (left < 2 || at[1] < lead.low || at[1] > lead.high) return 0;
  maximal = 2;
  if (lead.length == 2) return 2;
  if (left < 3 || !is_continuation(at[2])) return 0;
  maximal = 3;
  if (lead.length == 3) return 3;
  if (left < 4 || !is_continuation(at[3])) return 0;
  maximal = 4;
  return 4;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load_word(const unsigned char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline uint32_t load_quad(const unsigned char* at) {
  uint32_t quad;
  std::memcpy(&quad, at, sizeof quad);
  if constexpr (std::endian::native == std::endian::big) quad = __builtin_bswap32(quad);
  return quad;
}

// How many bytes from `at` on are ASCII, looked at a word at a time: at
// least the whole run when it ends before `end`, and never past `end`.
inline size_t ascii_run(const unsigned char* at, const unsigned char* end) {
  const unsigned char* start = at;
  while (end - at >= 16) {
    const uint64_t first = load_word(at), second = load_word(at + 8);
    if (((first | second) & kHighBits) != 0) break;
    at += 16;
  }
  while (end - at >= 8) {
    const uint64_t high = load_word(at) & kHighBits;
    if (high != 0) {
      if constexpr (std::endian::native == std::endian::little) return static_cast<size_t>(at - start) + std::countr_zero(high) / 8;
      break;
    }
    at += 8;
  }
  while (at < end && *at < 0x80) ++at;
  return static_cast<size_t>(at - start);
}

#if defined(__SSE2__)
// Checks [begin, end) 64 bytes at a time, as bit masks of the bytes' kinds
// (16 bytes per SSE2 compare): every lead byte is followed by as many
// continuation bytes as it announces and every continuation byte follows
// one, no byte is C0, C1 or F5-FF, and the second bytes after E0, ED, F0
// and F4 keep to their ranges. Answers where the blocks found well-formed
// end; a sequence may start before that and end after it.
size_t well_formed_blocks(const unsigned char* begin, const unsigned char* end) {
  const unsigned char* at = begin;
  // What the last block's bytes ask of the first bytes of the next.
  uint64_t continued = 0, after_e0 = 0, after_ed = 0, after_f0 = 0, after_f4 = 0;
  while (end - at >= 64) {
    __m128i bytes[4];
    for (int part = 0; part < 4; ++part) bytes[part] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
    auto mask = [&](auto&& compare) {
      uint64_t bits = 0;
      for (int part = 0; part < 4; ++part)
        bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(compare(bytes[part])))} << (16 * part);
      return bits;
    };
    const uint64_t high = mask([](__m128i v) { return v; });
    if ((high | continued) == 0) {
      at += 64;
      continue;
    }
    // Compared as signed bytes: 0x80-0xBF are -128..-65, 0xC0-0xFF -64..-1.
    auto below = [&](int8_t limit) { return mask([limit](__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(limit)); }); };
    auto equal = [&](uint8_t value) {
      return mask([value](__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(value))); });
    };
    const uint64_t continuation = below(-64);        // 80-BF
    const uint64_t lead = high & ~continuation;       // C0-FF
    const uint64_t lead3 = high & ~below(-32);        // E0-FF
    const uint64_t lead4 = high & ~below(-16);        // F0-FF
    const uint64_t below_a0 = below(-96);             // 80-9F
    const uint64_t below_90 = below(-112);            // 80-8F
    const uint64_t e0 = equal(0xE0), ed = equal(0xED), f0 = equal(0xF0), f4 = equal(0xF4);
    const uint64_t never = equal(0xC0) | equal(0xC1) | (high & ~below(-11));  // C0, C1, F5-FF
    const uint64_t wanted = (lead << 1) | (lead3 << 2) | (lead4 << 3) | continued;
    const uint64_t error = (wanted ^ continuation) | never | (((e0 << 1) | after_e0) & below_a0) |
                           (((ed << 1) | after_ed) & continuation & ~below_a0) | (((f0 << 1) | after_f0) & below_90) |
                           (((f4 << 1) | after_f4) & continuation & ~below_90);
    if (error != 0) break;
    continued = (lead >> 63) | (lead3 >> 62) | (lead4 >> 61);
    after_e0 = e0 >> 63;
    after_ed = ed >> 63;
    after_f0 = f0 >> 63;
    after_f4 = f4 >> 63;
    at += 64;
  }
  return static_cast<size_t>(at - begin);
}
#endif

// The length of the longest prefix of [at, end) made of well-formed
// sequences.
size_t valid_prefix(const unsigned char* begin, const unsigned char* end) {
  const unsigned char* at = begin;
#if defined(__SSE2__)
  // The blocks found well-formed, then one sequence at a time from the
  // start of the sequence that runs past them, if one does.
  const unsigned char* checked = begin + well_formed_blocks(begin, end);
  at = checked - begin >= 3 ? checked - 3 : begin;
  while (at < checked && is_continuation(*at)) ++at;
#endif
  while (at < end) {
    at += ascii_run(at, end);
    // Well-formed multi-byte sequences, until the next ASCII byte. Those
    // of three bytes (most CJK text) whose first byte allows any two
    // continuation bytes are told apart by one read.
    while (at < end && *at >= 0x80) {
      if (end - at >= 4) {
        const uint32_t word = load_quad(at);
        if ((word & 0xC0C0F0) == 0x8080E0 && at[0] != 0xE0 && at[0] != 0xED) {
          at += 3;
          continue;
        }
      }
      size_t maximal = 0;
      const size_t length = sequence_at(at, end, maximal);
      if (length == 0) return static_cast<size_t>(at - begin);
      at += length;
    }
  }
  return static_cast<size_t>(at - begin);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return valid_prefix(begin, begin + text.size()) == text.size();
}

size_t utf8_sequence_length(std::string_view text, size_t& maximal) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return sequence_at(begin, begin + text.size(), maximal);
}

std::string to_valid_utf8(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const size_t valid = valid_prefix(begin, end);
  if (valid == text.size()) return std::string(text);

  // The rest goes a block at a time into room made for the worst case: no
  // part grows by more than three times (one ill-formed byte becomes
  // U+FFFD), a sequence that starts in a block ends at most three bytes
  // past it, and the copies below write up to 16 bytes at once.
  static constexpr size_t kBlock = 64 * 1024;
  static constexpr size_t kSpare = 3 * 3 + 16;
  std::string out;
  // Room for random bytes, where about half the bytes are ill-formed, without
  // growing; only text ill-formed throughout needs more.
  out.reserve(valid + 2 * (text.size() - valid) + kSpare);
  out.assign(text.data(), valid);
  const unsigned char* at = begin + valid;
  while (at < end) {
    const unsigned char* block_end = end - at > static_cast<ptrdiff_t>(kBlock) ? at + kBlock : end;
    const size_t written = out.size();
    out.resize(written + 3 * static_cast<size_t>(block_end - at) + kSpare);
    auto* cursor = reinterpret_cast<unsigned char*>(out.data() + written);
    while (at < block_end) {
      if (block_end - at >= 16) {
        // Up to 16 bytes of ASCII, copied whole and kept as far as they go.
        const uint64_t first = load_word(at), second = load_word(at + 8);
        std::memcpy(cursor, at, 16);
        size_t ascii = 16;
        if (((first | second) & kHighBits) != 0) {
          if constexpr (std::endian::native == std::endian::little) {
            const uint64_t high = first & kHighBits;
            ascii = high != 0 ? std::countr_zero(high) / 8 : 8 + std::countr_zero(second & kHighBits) / 8;
          } else {
            ascii = 0;
            while (at[ascii] < 0x80) ++ascii;
          }
        }
        at += ascii;
        cursor += ascii;
        if (ascii == 16) continue;
      } else if (*at < 0x80) {
        *cursor++ = *at++;
        continue;
      }
      size_t maximal = 0;
      const size_t length = sequence_at(at, end, maximal);
      if (length > 0) {
        std::memcpy(cursor, at, 4 <= end - at ? 4 : length);
        cursor += length;
        at += length;
      } else {
        std::memcpy(cursor, "\xEF\xBF\xBD", 3);
        cursor += 3;
        at += maximal;
      }
    }
    out.resize(static_cast<size_t>(cursor - reinterpret_cast<unsigned char*>(out.data())));
  }
  return out;
}

size_t write_utf8(uint32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

void append_utf8(std::string& out, uint32_t code_point) {
  char bytes[4];
  out.append(bytes, write_utf8(code_point, bytes));
}

}  // namespace morvane
