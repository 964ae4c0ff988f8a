#include "base/signature.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/result.h"

namespace tovak::base {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

Result<Key> ReadEd25519Key(std::string_view public_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
                                                BIO_free);
  if (!bio) return Error("signing key: out of memory");
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error("signing key: no PEM public key");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Error("signing key: not an Ed25519 key");
  return key;
}

}  // namespace

Error CheckEd25519Key(std::string_view public_key_pem) { return ReadEd25519Key(public_key_pem).error; }

Error VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
  auto [key, key_err] = ReadEd25519Key(public_key_pem);
  if (key_err) return key_err;
  if (signature.size() != kEd25519SignatureSize) {
    return Error("signature: " + std::to_string(signature.size()) + " bytes, not " +
                 std::to_string(kEd25519SignatureSize));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error("signature: cannot set up the check");
  }
  // Ed25519 signs the message itself, so it is checked in one call.
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return Error("signature does not verify with the signing key");
  return Error();
}

}  // namespace tovak::base
