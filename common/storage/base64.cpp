#include "common/storage/base64.h"

#include <openssl/evp.h>

#include <algorithm>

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

}  // namespace morvane
