// RSASSA-PKCS1-v1_5 signature checks with SHA-256 through OpenSSL's libcrypto. The
// key is built from its modulus and exponent on each call; nothing is shared.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

struct Free {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

Owned<EVP_PKEY> PublicKey(std::string_view modulus, std::string_view exponent) {
  Owned<BIGNUM> n(BN_bin2bn(Bytes(modulus), static_cast<int>(modulus.size()), nullptr));
  Owned<BIGNUM> e(BN_bin2bn(Bytes(exponent), static_cast<int>(exponent.size()), nullptr));
  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

bool Verify(std::string_view modulus, std::string_view exponent, std::string_view message,
            std::string_view signature) {
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  // The signature is an integer exactly as long as the modulus; OpenSSL checks that it
  // lies below the modulus and that the decoded block is the exact PKCS #1 v1.5 form.
  if (modulus.empty() || signature.size() != modulus.size()) return false;
  Owned<EVP_PKEY> key = PublicKey(modulus, exponent);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!key || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

}  // namespace

bool VerifyRsaSha256Signature(std::string_view modulus, std::string_view exponent,
                              std::string_view message, std::string_view signature) {
  bool valid = Verify(modulus, exponent, message, signature);
  ERR_clear_error();  // a refusal leaves OpenSSL's reasons on this thread's queue
  return valid;
}

}  // namespace quarlo::platform
