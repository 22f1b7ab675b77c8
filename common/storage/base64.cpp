#include "common/storage/base64.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace morvane {

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length, so large inputs go through in
  // chunks; a chunk that is a multiple of three bytes ends without padding,
  // so the pieces join into one valid text.
  constexpr size_t kChunk = 3 * (size_t{1} << 20);
  const size_t encoded_size = (bytes.size() + 2) / 3 * 4;
  // One byte more for the NUL that EVP_EncodeBlock writes after each piece.
  std::string out(encoded_size + 1, '\0');
  size_t written = 0;
  for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    const size_t length = std::min(kChunk, bytes.size() - offset);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                                   static_cast<int>(length)));
  }
  out.resize(written);
  return out;
}

namespace {

constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> alphabet_values() {
  std::array<int8_t, 256> values{};
  values.fill(kNotInAlphabet);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t index = 0; index < alphabet.size(); ++index) {
    values[static_cast<unsigned char>(alphabet[index])] = static_cast<int8_t>(index);
  }
  return values;
}

std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte {:#04x}", byte);
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  static constexpr auto values = alphabet_values();
  if (text.size() % 4 != 0) {
    return Failure{fmt::format("the length {} is not a multiple of 4", text.size())};
  }
  // Padding may only close the last group, with one or two "=".
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t symbols = text.size() - padding;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int bits = 0;
  for (size_t offset = 0; offset < symbols; ++offset) {
    const int8_t value = values[static_cast<unsigned char>(text[offset])];
    if (value == kNotInAlphabet) {
      return Failure{fmt::format("invalid symbol {} at offset {}", describe(text[offset]), offset)};
    }
    group = (group << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((group >> bits) & 0xff));
    }
  }
  // A group of two or three symbols has spare low bits that must be zero, so
  // that every byte string has exactly one encoding.
  if (bits > 0 && (group & ((1u << bits) - 1)) != 0) {
    return Failure{fmt::format("invalid last symbol {} at offset {}", describe(text[symbols - 1]), symbols - 1)};
  }
  return bytes;
}

}  // namespace morvane
