#include "common/storage/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace morvane {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Encoded here rather than by the TLS library: a program that only encodes
// (the shell's terminal output, a worker reading an image) need not load it.
std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* to = out.data();
  size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3, to += 4) {
    const uint32_t group = uint32_t{in[at]} << 16 | uint32_t{in[at + 1]} << 8 | in[at + 2];
    to[0] = kAlphabet[group >> 18];
    to[1] = kAlphabet[(group >> 12) & 0x3f];
    to[2] = kAlphabet[(group >> 6) & 0x3f];
    to[3] = kAlphabet[group & 0x3f];
  }
  // One or two bytes left: two or three characters, then the padding that
  // is already there.
  if (const size_t left = bytes.size() - at; left > 0) {
    const uint32_t group = uint32_t{in[at]} << 16 | (left == 2 ? uint32_t{in[at + 1]} << 8 : 0);
    to[0] = kAlphabet[group >> 18];
    to[1] = kAlphabet[(group >> 12) & 0x3f];
    if (left == 2) to[2] = kAlphabet[(group >> 6) & 0x3f];
  }
  return out;
}

namespace {

constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> alphabet_values() {
  std::array<int8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (size_t index = 0; index < kAlphabet.size(); ++index) {
    values[static_cast<unsigned char>(kAlphabet[index])] = static_cast<int8_t>(index);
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
