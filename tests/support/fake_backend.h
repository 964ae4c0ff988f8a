// Runs testing/fake_backend.py as a child process for one test: a real HTTPS
// server on 127.0.0.1 with a test CA, scripted answers (routes.json) and a
// record of every request (requests.jsonl). See testing/README.md.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tovak::testing {

// The source tree: $TOVAK_SOURCE_DIR, else the build's TOVAK_SOURCE_DIR, else
// found upwards from the working directory or the test program (directly, or
// through a build directory's CMakeCache.txt).
std::string SourceDir();

struct MachineCertOptions {
  std::string cn = "12345";            // empty: no common name
  std::string key_type = "ec";         // rsa, ec or ed25519
  std::string not_before = "-3600";    // seconds from now, or an ISO date (UTC)
  std::string not_after;               // same forms; empty: valid_days after not_before
  double valid_days = 190;
  std::string existing_key;            // issue for this key file; no key is written
  bool with_chain = false;             // the certificate, "\n", then the CA certificate
  std::string ca_dir;                  // ca.pem and ca.key that sign; empty: the backend's
};

class FakeBackend {
 public:
  // client_cert_mode: "none", "optional" or "required". extra_args go to the
  // command line as they are (e.g. "--check-cert-dates", "--demo").
  explicit FakeBackend(std::string client_cert_mode = "optional", std::vector<std::string> extra_args = {});
  // Stops the server (SIGTERM) and removes its working directory.
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const { return url_; }  // https://127.0.0.1:<port>
  int port() const { return port_; }
  std::string ca_file() const { return ca_file_; }  // the test CA, for SSL_CERT_FILE
  std::string dir() const { return dir_.path(); }    // the working directory
  std::string pki_dir() const { return dir_.Join("pki"); }

  // Replaces routes.json in one step; the server reads it on every request.
  void SetRoutes(const nlohmann::json& routes) const;
  // Every request received so far, in order (see requests.jsonl).
  std::vector<nlohmann::json> Requests() const;
  // The server's own diagnostics (backend.log).
  std::string Log() const;

  // Writes a machine certificate (and, unless existing_key is set, its key)
  // signed by the test CA.
  void MakeMachineCert(const std::string& cert_path, const std::string& key_path,
                       const MachineCertOptions& options = {}) const;

 private:
  void Stop();

  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
  int port_ = 0;
  std::string ca_file_;
};

}  // namespace tovak::testing
