// RS256 JWT signatures per second with a 2048-bit key made at start (the
// GitHub App's installation-token JWT, a Google service-account assertion).
//
//   rs256_sign_bench [signatures, default 2000]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/utils/auth/signing.h"

// Times RS256 JWT signing with a fresh 2048-bit RSA key: the key is generated with OpenSSL,
// written as PEM into a memory BIO, copied into a string and handed as text to every
// sign_rs256_jwt call, so each measured signature includes parsing the key. The count comes from
// the first argument and is raised to at least 1, so the rate and the average token size never
// divide by zero. The claims' iat and exp advance with the index, exp always 600 seconds after
// iat. A key or signing failure prints to stderr and returns 1.
int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (count < 1) count = 1;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::fprintf(stderr, "could not make a key\n");
    return 1;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  const std::string pem(data, static_cast<size_t>(size));

  const auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (int index = 0; index < count; ++index) {
    const morvane::Json claims = {{"iat", 1714557600 + index}, {"exp", 1714558200 + index}, {"iss", "12345"}};
    auto jwt = morvane::toolkit::auth::sign_rs256_jwt(morvane::Json::object(), claims, pem);
    if (!jwt) {
      std::fprintf(stderr, "signing failed: %s\n", jwt.error().c_str());
      return 1;
    }
    bytes += jwt->size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rs256 jwt (key parsed each time): %d signatures in %.2f s, %.0f per second, %zu bytes each\n", count,
              seconds, count / seconds, bytes / static_cast<size_t>(count));
  return 0;
}
