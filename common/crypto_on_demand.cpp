// The libcrypto functions the worker's signing, digests and random ids call,
// each forwarding to the library opened on its first use (lazy_library.h).
// libcrypto is one of the largest libraries a start would otherwise map and
// relocate, and its initialiser probes the processor: a worker that signs
// nothing loads none of it.
//
// A program that links libcrypto itself (the shell) may still use these: the
// library they open is then the one already loaded. Where the library cannot
// be opened each function fails the way libcrypto reports a failure of that
// call (0 or a null pointer), and every caller checks for it.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "common/lazy_library.h"

namespace {

morvane::LazyLibrary& crypto_library() {
  static morvane::LazyLibrary library{"libcrypto.so.3"};
  return library;
}

}  // namespace

// One forwarding definition per function (lazy_library.h).
#define MORVANE_CRYPTO_FORWARD(...) MORVANE_LAZY_FORWARD(crypto_library(), __VA_ARGS__)

extern "C" {

MORVANE_CRYPTO_FORWARD(int, RAND_bytes, (unsigned char* buffer, int count), (buffer, count), 0)

MORVANE_CRYPTO_FORWARD(const EVP_MD*, EVP_sha256, (void), (), nullptr)

MORVANE_CRYPTO_FORWARD(int, EVP_Digest,
                       (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                        ENGINE* engine),
                       (data, count, md, size, type, engine), 0)

MORVANE_CRYPTO_FORWARD(unsigned char*, HMAC,
                       (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
                        size_t data_len, unsigned char* md, unsigned int* md_len),
                       (evp_md, key, key_len, data, data_len, md, md_len), nullptr)

MORVANE_CRYPTO_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)

MORVANE_CRYPTO_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * context), (context), void())

MORVANE_CRYPTO_FORWARD(int, EVP_DigestSignInit,
                       (EVP_MD_CTX * context, EVP_PKEY_CTX** key_context, const EVP_MD* type, ENGINE* engine,
                        EVP_PKEY* key),
                       (context, key_context, type, engine, key), 0)

MORVANE_CRYPTO_FORWARD(int, EVP_DigestSign,
                       (EVP_MD_CTX * context, unsigned char* signature, size_t* signature_length,
                        const unsigned char* data, size_t data_length),
                       (context, signature, signature_length, data, data_length), 0)

MORVANE_CRYPTO_FORWARD(int, EVP_PKEY_get_base_id, (const EVP_PKEY* key), (key), EVP_PKEY_NONE)

MORVANE_CRYPTO_FORWARD(void, EVP_PKEY_free, (EVP_PKEY * key), (key), void())

MORVANE_CRYPTO_FORWARD(BIO*, BIO_new_mem_buf, (const void* buffer, int length), (buffer, length), nullptr)

MORVANE_CRYPTO_FORWARD(int, BIO_free, (BIO * bio), (bio), 0)

MORVANE_CRYPTO_FORWARD(EVP_PKEY*, PEM_read_bio_PrivateKey,
                       (BIO * bio, EVP_PKEY** key, pem_password_cb* callback, void* user),
                       (bio, key, callback, user), nullptr)

}  // extern "C"
