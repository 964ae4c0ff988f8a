// Where the agent finds the host: absolute paths, settings and the time
// scale. A setting is the operator's override file's value when it has a
// usable one, else (test builds, TOVAK_TEST_HOOKS) its TOVAK_TEST_* variable,
// else the value compiled in. Every reader of a setting goes through here.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tovak::os {

// An absolute host path, under TOVAK_TEST_ROOT in a test build.
std::string HostPath(const std::string& absolute);

// Settings, replaceable by the override file, and by TOVAK_TEST_<NAME> in a test build.
std::string BackendURL();
std::string UpdateURL();
std::string SentryDSN();
std::string Environment();
// The node exporter's textfile directory, as a host path.
std::string TextfileDir();
// The CA bundle servers are verified against, as a host path; "" for the
// system trust store (SSL_CERT_FILE, SSL_CERT_DIR, the usual bundles).
std::string TrustFile();
// The proxy for every HTTPS exchange; "" for the environment's (https_proxy).
std::string Proxy();

// /etc/tovakagent/agent.conf (under TOVAK_TEST_ROOT in a test build).
std::string OverridePath();

// One setting as it acts, and where its value comes from.
struct EffectiveSetting {
  std::string key;     // as written in the override file: "backend_url"
  std::string value;   // "" when not set
  std::string source;  // "built in", "<path> line 3", "test seam TOVAK_TEST_BACKEND_URL"
};
std::vector<EffectiveSetting> EffectiveSettings();

// What the override file said: "absent", "read" or "ignored".
std::string OverrideState();
// Each line of the override file that was not used, and why the whole file
// was ignored; each names the file (and line and key). Empty when all is well.
std::vector<std::string> OverrideComplaints();

// The factor applied to every fixed wait and limit (TOVAK_TEST_TIME_SCALE).
double TimeScale();

#ifdef TOVAK_TEST_HOOKS
// Replaces the time scale from now on, for tests in one process that cannot
// set the environment before its first use.
void SetTimeScaleForTesting(double scale);
#endif

// A fixed duration multiplied by the time scale.
template <class Rep, class Period>
std::chrono::nanoseconds Scaled(std::chrono::duration<Rep, Period> d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  return std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(ns.count()) * TimeScale()));
}

}  // namespace tovak::os
