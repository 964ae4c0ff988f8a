// Shared set-up of the HTTP client tests: a fake backend that the clients
// trust, and a small time scale so that retry waits and limits stay short.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "os/host.h"
#include "os/test_seams.h"
#include "support/fake_backend.h"

namespace tovak::backend {

inline constexpr double kTestTimeScale = 0.01;

// Waits and limits scaled down for the test, then restored; needs the test seams.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TOVAK_TEST_HOOKS
    saved_scale_ = os::TimeScale();
    os::SetTimeScaleForTesting(kTestTimeScale);
#else
    GTEST_SKIP() << "needs a build with TOVAK_TEST_HOOKS";
#endif
  }
  void TearDown() override {
#ifdef TOVAK_TEST_HOOKS
    os::SetTimeScaleForTesting(saved_scale_);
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
  os::ScopedTestSeam trust;
};

}  // namespace tovak::backend
