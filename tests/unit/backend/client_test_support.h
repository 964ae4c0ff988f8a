// Shared set-up of the HTTP client tests: a fake backend that the clients
// trust, and a small time scale so that retry waits and limits stay short.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/host.h"
#include "base/test_seams.h"
#include "support/fake_backend.h"

namespace tovak::backend {

// Sets an environment variable for one scope, then restores it. The
// TOVAK_TEST_* seams are set in this process instead (base::ScopedTestSeam):
// the environment is left alone while other tasks may be reading it.
class ScopedEnv {
 public:
  // value nullopt: unset for the scope.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (name_.starts_with("TOVAK_TEST_")) {
      seam_.emplace(name_, value.value_or(""));
      return;
    }
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (seam_) return;
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
  std::optional<base::ScopedTestSeam> seam_;
};

inline constexpr double kTestTimeScale = 0.01;

// Waits and limits scaled down for the test, then restored; needs the test seams.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TOVAK_TEST_HOOKS
    saved_scale_ = base::TimeScale();
    base::SetTimeScaleForTesting(kTestTimeScale);
#else
    GTEST_SKIP() << "needs a build with TOVAK_TEST_HOOKS";
#endif
  }
  void TearDown() override {
#ifdef TOVAK_TEST_HOOKS
    base::SetTimeScaleForTesting(saved_scale_);
#endif
  }

 private:
  double saved_scale_ = 1.0;
};

// A fake backend whose CA the clients built in this scope trust.
struct TrustedBackend {
  explicit TrustedBackend(std::string client_cert_mode = "optional")
      : server(std::move(client_cert_mode)), trust("SSL_CERT_FILE", server.ca_file()) {}
  testing::FakeBackend server;
  ScopedEnv trust;
};

}  // namespace tovak::backend
