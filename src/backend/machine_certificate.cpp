#include "backend/machine_certificate.h"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "backend/endpoints.h"
#include "os/files.h"

namespace tovak::backend {
namespace {

// Reports the oldest queued OpenSSL error and empties the rest of the queue, so that later calls
// start with none.
std::string OpenSSLFailure(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fallback + ": " + buf;
}

// Seconds since the epoch of an ASN.1 time.
int64_t EpochSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // The broken-down time is in UTC, hence timegm; mktime would shift it by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

base::Result<MachineCertificate> ParseMachineCertificate(const std::string& pem_text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio takes the first block whatever its label.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return {{}, base::Error("failed to find any PEM data in certificate input")};
  }
  // PEM_read_bio allocated name, header and data, and the caller has to free all three.
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 advances the pointer it is given, so it gets a copy and data still holds the address
  // to free.
  const unsigned char* p = data;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, len), X509_free);
  OPENSSL_free(data);
  if (!cert) return {{}, base::Error(OpenSSLFailure("x509: malformed certificate"))};

  MachineCertificate out;
  out.not_before = EpochSeconds(X509_get0_notBefore(cert.get()));
  out.not_after = EpochSeconds(X509_get0_notAfter(cert.get()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Passing -1 starts the search before the first entry. With common names at entries 1 and 3,
  // index becomes 1, then 3, and the next search returns a negative value and ends the loop.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    // The last common name counts when there are several, as in most X.509 readers.
    for (int next = index; next >= 0; next = X509_NAME_get_index_by_NID(subject, NID_commonName, next)) index = next;
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, cn);
    // A negative length means the conversion failed; common_name then stays empty and no failure
    // is returned.
    if (n >= 0) {
      out.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return {out, base::Error()};
}

base::Result<MachineCertificate> ReadMachineCertificate() {
  auto [text, err] = os::ReadFile(AgentPemPath(), os::kSmallFileLimit);
  if (err) return {{}, err};
  return ParseMachineCertificate(text);
}

// A certificate without a common name gives an empty string and no failure, so callers must check
// for both.
base::Result<std::string> GetCorvantaIDFromCert() {
  auto [cert, err] = ReadMachineCertificate();
  if (err) return {"", err};
  return {cert.common_name, base::Error()};
}

}  // namespace tovak::backend
