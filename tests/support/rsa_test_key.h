// An RSA key pair made at test time, and the check a fake token endpoint
// makes of an RS256 JWT: the signature against the public key, then the
// header and claims handed back for the test to look at.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/utils/auth/signing.h"

namespace morvane::testing {

class RsaTestKey {
 public:
  //! A fresh 2048-bit key. `pkcs1` writes the private key as
  //! "BEGIN RSA PRIVATE KEY" instead of PKCS#8.
  explicit RsaTestKey(bool pkcs1 = false) : key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("could not make an RSA key");
    Bio out(BIO_new(BIO_s_mem()), &BIO_free);
    const int written = pkcs1 ? PEM_write_bio_PrivateKey_traditional(out.get(), key_.get(), nullptr, nullptr, 0,
                                                                      nullptr, nullptr)
                              : PEM_write_bio_PrivateKey(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    if (written != 1) throw std::runtime_error("could not write the RSA key");
    private_pem_ = drain(out.get());
  }

  const std::string& private_pem() const { return private_pem_; }

  struct Verified {
    Json header;
    Json claims;
  };
  //! The JWT's header and claims when its RS256 signature verifies with this
  //! key's public half; otherwise the reason.
  Result<Verified> verify(std::string_view jwt) const {
    const size_t first = jwt.find('.');
    const size_t second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
    if (second == std::string_view::npos || jwt.find('.', second + 1) != std::string_view::npos) {
      return Failure{"not three parts"};
    }
    auto header = toolkit::auth::base64url_decode(jwt.substr(0, first));
    auto claims = toolkit::auth::base64url_decode(jwt.substr(first + 1, second - first - 1));
    auto signature = toolkit::auth::base64url_decode(jwt.substr(second + 1));
    if (!header || !claims || !signature) return Failure{"a part is not base64url"};
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const std::string_view input = jwt.substr(0, second);
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return Failure{"the signature does not verify"};
    }
    return Verified{Json::parse(*header), Json::parse(*claims)};
  }

 private:
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string private_pem_;
};

}  // namespace morvane::testing
