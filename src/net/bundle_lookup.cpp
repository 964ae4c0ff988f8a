#include "net/bundle_lookup.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/tls_objects.h"

namespace tovak::net {
namespace {

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// One PEM block as PEM_read_bio hands it out.
struct BundleBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  BundleBlock() = default;
  BundleBlock(const BundleBlock&) = delete;
  BundleBlock& operator=(const BundleBlock&) = delete;
  ~BundleBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

enum class BlockRead { kBlock, kEnd, kBroken };

BlockRead ReadBlock(BIO* in, BundleBlock* block) {
  if (PEM_read_bio(in, &block->name, &block->header, &block->data, &block->size) == 1) return BlockRead::kBlock;
  unsigned long err = ERR_peek_last_error();
  bool end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return end ? BlockRead::kEnd : BlockRead::kBroken;
}

// The block names OpenSSL's file loader takes as certificates.
bool IsCertificate(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// Steps into a DER SEQUENCE; content_end is where its content ends.
bool Enter(const unsigned char** p, const unsigned char* end, const unsigned char** content_end) {
  const unsigned char* q = *p;
  long size = 0;
  int tag = 0, cls = 0;
  int ret = ASN1_get_object(&q, &size, &tag, &cls, end - *p);
  if ((ret & 0x80) || (ret & 0x01) || !(ret & V_ASN1_CONSTRUCTED) || tag != V_ASN1_SEQUENCE ||
      cls != V_ASN1_UNIVERSAL) {
    return false;
  }
  *p = q;
  *content_end = q + size;
  return true;
}

// Steps over one DER element.
bool Skip(const unsigned char** p, const unsigned char* end) {
  const unsigned char* q = *p;
  long size = 0;
  int tag = 0, cls = 0;
  int ret = ASN1_get_object(&q, &size, &tag, &cls, end - *p);
  if ((ret & 0x80) || (ret & 0x01)) return false;
  *p = q + size;
  return true;
}

// The subject of a DER certificate, read without the rest of it: the public
// key is what makes parsing a certificate costly.
NamePtr SubjectOf(const unsigned char* der, long size) {
  const unsigned char* p = der;
  const unsigned char* cert_end = nullptr;
  const unsigned char* tbs_end = nullptr;
  if (!Enter(&p, der + size, &cert_end) || !Enter(&p, cert_end, &tbs_end)) return nullptr;
  // The explicit [0] version, when there is one.
  if (p < tbs_end && *p == 0xa0 && !Skip(&p, tbs_end)) return nullptr;
  // The serial number, signature algorithm, issuer and validity.
  for (int i = 0; i < 4; ++i) {
    if (!Skip(&p, tbs_end)) return nullptr;
  }
  NamePtr subject(d2i_X509_NAME(nullptr, &p, tbs_end - p));
  ERR_clear_error();
  return subject;
}

bool HashOf(const X509_NAME* name, unsigned long* hash) {
  int ok = 0;
  *hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  ERR_clear_error();
  return ok == 1;
}

class Bundle {
 public:
  explicit Bundle(std::string path) : path_(std::move(path)) {}

  // Adds the bundle's certificates of this subject to the store, once; true
  // when the store got one.
  bool Load(X509_STORE* store, const X509_NAME* name) {
    std::lock_guard lock(mu_);
    if (!indexed_) Index();
    unsigned long hash = 0;
    if (!HashOf(name, &hash)) return false;
    BioPtr in;
    bool added = false;
    for (Entry& entry : entries_) {
      if (entry.hash != hash || entry.loaded) continue;
      entry.loaded = true;
      if (!in) in.reset(BIO_new_file(path_.c_str(), "r"));
      if (!in) break;
      BundleBlock block;
      if (BIO_seek(in.get(), entry.offset) < 0 || ReadBlock(in.get(), &block) != BlockRead::kBlock ||
          !IsCertificate(block.name)) {
        continue;
      }
      const unsigned char* p = block.data;
      CertPtr cert(std::strcmp(block.name, PEM_STRING_X509_TRUSTED) == 0 ? d2i_X509_AUX(nullptr, &p, block.size)
                                                                          : d2i_X509(nullptr, &p, block.size));
      // The file may have changed since it was indexed: only the subject asked for goes in.
      if (!cert || X509_NAME_cmp(X509_get_subject_name(cert.get()), name) != 0) continue;
      // Extensions worked out now, before other threads can share the certificate.
      X509_check_purpose(cert.get(), -1, 0);
      if (X509_STORE_add_cert(store, cert.get()) == 1) added = true;
    }
    ERR_clear_error();
    return added;
  }

 private:
  struct Entry {
    unsigned long hash;
    long offset;
    bool loaded;
  };

  // Where each certificate's block starts, by subject hash. A bundle that
  // cannot be read, or with a broken block anywhere, gives none, as
  // OpenSSL's loader does.
  void Index() {
    indexed_ = true;
    BioPtr in(BIO_new_file(path_.c_str(), "r"));
    ERR_clear_error();
    if (!in) return;
    std::vector<Entry> found;
    for (;;) {
      long offset = BIO_tell(in.get());
      BundleBlock block;
      BlockRead read = ReadBlock(in.get(), &block);
      if (read == BlockRead::kEnd) break;
      if (read == BlockRead::kBroken) return;
      if (!IsCertificate(block.name)) continue;
      NamePtr subject = SubjectOf(block.data, block.size);
      unsigned long hash = 0;
      if (!subject || !HashOf(subject.get(), &hash)) return;
      found.push_back(Entry{hash, offset, false});
    }
    entries_ = std::move(found);
  }

  const std::string path_;
  std::mutex mu_;
  bool indexed_ = false;
  std::vector<Entry> entries_;
};

int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (bundle == nullptr || store == nullptr || !bundle->Load(store, name)) return 0;
  // As the hashed-directory lookup does: the answer is the store's own
  // object, and the caller takes the reference it keeps.
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  int ok = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  if (ok) X509_free(cert);
  X509_STORE_unlock(store);
  return ok;
}

void FreeBundle(X509_LOOKUP* lookup) { delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* BundleMethod() {
  // Never freed: lookups of the shared store use it until the process ends.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tovak bundle by subject");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, &BySubject);
      X509_LOOKUP_meth_set_free(m, &FreeBundle);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool AddBundleLookup(X509_STORE* store, const std::string& path) {
  X509_LOOKUP_METHOD* method = BundleMethod();
  if (method == nullptr) return false;
  // One lookup per method and store: a second bundle for the same store is refused.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return false;
  auto bundle = std::make_unique<Bundle>(path);
  if (X509_LOOKUP_set_method_data(lookup, bundle.get()) != 1) return false;
  bundle.release();
  return true;
}

}  // namespace tovak::net
