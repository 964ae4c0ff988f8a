#include "net/client_identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "os/files.h"

namespace tovak::net {
namespace {

using base::Error;

// The strings serve as byte buffers: der is binary and may contain zero bytes, so its length must
// come from size().
struct PemBlock {
  std::string type;
  std::string der;
};

// The PEM blocks of a text, in order, up to the end or the first block that
// does not decode.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  // The BIO reads text in place without copying it, so text has to stay alive as long as bio does.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Copied before the frees below: OpenSSL allocates all three buffers anew for each block and
    // leaves them to the caller.
    blocks.push_back(PemBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Plain end of input also queues an error, "no start line", so the queue needs emptying even
  // after a good read.
  ERR_clear_error();
  return blocks;
}

// The reason text of OpenSSL's latest queued error, and an empty queue.
std::string TakeOpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  // Some codes have no reason text, and the queue may be empty; both give the fallback.
  return reason != nullptr ? reason : "malformed data";
}

bool IsPrivateKeyType(const std::string& type) {
  // The suffix with its leading blank is 12 characters long, so something must stand before it:
  // "RSA PRIVATE KEY" and "EC PRIVATE KEY" pass.
  return type == "PRIVATE KEY" || (type.size() > 12 && type.ends_with(" PRIVATE KEY"));
}

base::Result<std::vector<CertPtr>> ParseChain(std::string_view cert_pem) {
  std::vector<PemBlock> blocks = PemBlocks(cert_pem);
  if (blocks.empty()) return Error("tls: failed to find any PEM data in certificate input");
  std::vector<CertPtr> chain;
  for (const PemBlock& block : blocks) {
    if (block.type != "CERTIFICATE") continue;
    // d2i_X509 moves the pointer it is given past the bytes it has read, hence a separate one for
    // each block.
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return Error("tls: failed to parse certificate: " + TakeOpenSSLReason());
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return Error("tls: failed to find certificate PEM data in certificate input");
  return chain;
}

base::Result<KeyPtr> ParseKey(std::string_view key_pem) {
  std::vector<PemBlock> blocks = PemBlocks(key_pem);
  if (blocks.empty()) return Error("tls: failed to find any PEM data in key input");
  for (const PemBlock& block : blocks) {
    // Skips companions such as an "EC PARAMETERS" block. The first private key block decides the
    // outcome; later ones are not tried.
    if (!IsPrivateKeyType(block.type)) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
    if (!key) return Error("tls: failed to parse private key: " + TakeOpenSSLReason());
    int id = EVP_PKEY_get_base_id(key.get());
    // Refuses keys that OpenSSL can parse but that are of another kind, such as Ed448.
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
      return Error("tls: unsupported private key type");
    }
    return key;
  }
  return Error("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
}

}  // namespace

base::Result<std::shared_ptr<const ClientIdentity>> ParseClientIdentity(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = ParseChain(cert_pem);
  if (chain.error) return chain.error;
  auto key = ParseKey(key_pem);
  if (key.error) return key.error;
  // ParseChain never succeeds with an empty chain, so front() is valid. Only this first
  // certificate is compared with the key, so the client's own must come before its issuers.
  bool match = X509_check_private_key(chain.value.front().get(), key.value.get()) == 1;
  ERR_clear_error();
  if (!match) return Error("tls: private key does not match public key");
  auto identity = std::make_shared<ClientIdentity>();
  identity->chain = std::move(chain.value);
  identity->key = std::move(key.value);
  return std::shared_ptr<const ClientIdentity>(std::move(identity));
}

base::Result<std::shared_ptr<const ClientIdentity>> LoadClientIdentity(const std::string& cert_path, const std::string& key_path) {
  auto [cert_pem, cert_err] = os::ReadFile(cert_path, os::kSmallFileLimit);
  if (cert_err) return cert_err;
  auto [key_pem, key_err] = os::ReadFile(key_path, os::kSmallFileLimit);
  if (key_err) return key_err;
  return ParseClientIdentity(cert_pem, key_pem);
}

}  // namespace tovak::net
