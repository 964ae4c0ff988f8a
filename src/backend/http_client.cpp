#include "backend/http_client.h"

#include <cstdlib>
#include <random>
#include <strings.h>
#include <thread>

#include "backend/curl_exchange.h"
#include "backend/media_type.h"
#include "backend/retry_wait.h"
#include "backend/url.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/host.h"
#include "environments.h"

namespace tovak::backend {
namespace {

using base::Error;

TransportSettings BaseSettings() {
  EnsureCurlInitialized();
  TransportSettings settings;
  settings.user_agent = UserAgent();
  return settings;
}

double RandomFraction() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool DecodesAsJSON(const Response& r) {
  return r.status_code >= 200 && r.status_code <= 299 && r.status_code != 204 &&
         IsJSONMediaType(r.Header("Content-Type"));
}

std::pair<Response, Error> DecodeAnswer(const Request& request, Response response) {
  bool wanted = request.answer_record != nullptr || request.decode_generic;
  if (!wanted || !DecodesAsJSON(response)) return {std::move(response), Error()};
  auto [value, parse_err] = base::json::Parse(response.body);
  if (parse_err) return {std::move(response), parse_err};
  if (request.answer_record != nullptr) {
    if (Error err = request.answer_record->Decode(value)) return {std::move(response), err};
  }
  response.json = std::move(value);
  response.json_decoded = true;
  return {std::move(response), Error()};
}

}  // namespace

struct Client::Impl {
  TransportSettings settings;
  CookieJar cookies;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

bool Client::presents_client_certificate() const { return impl_->settings.certificate.has_value(); }

std::pair<Response, Error> Client::Do(const Request& request) {
  OutgoingRequest outgoing{request.method, ExpandMachineID(request.url, request.machine_id), request.headers,
                           std::nullopt};
  if (request.body) outgoing.json_body = base::json::Encode(*request.body);

  Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Attempt result = PerformAttempt(impl_->settings, impl_->cookies, outgoing);
    if (result.outcome == Attempt::Outcome::kAnswered) return DecodeAnswer(request, std::move(result.response));
    last = result.failure;
    if (result.outcome == Attempt::Outcome::kFailed) break;
    std::string line = "[ERR] " + last.text() + " (attempt " + std::to_string(attempt + 1) + " of " +
                       std::to_string(kMaxAttempts) + ")";
    if (attempt + 1 == kMaxAttempts) {
      base::WriteStderr(line + ", giving up\n");
      break;
    }
    auto wait = base::Scaled(RetryWait(attempt, RandomFraction()));
    base::WriteStderr(line + ", retrying in " + base::FormatDuration(wait) + "\n");
    std::this_thread::sleep_for(wait);
  }
  return {Response{}, last};
}

std::string Response::Header(std::string_view name) const {
  std::string wanted(name);
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), wanted.c_str()) == 0) return v;
  }
  return "";
}

std::string UserAgent() {
  static const std::string value = [] {
    EnsureCurlInitialized();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string("TovakAgent v/") + AGENT_SHORT_SHA + "; libcurl v/" + info->version + "; (linux,amd64)";
  }();
  return value;
}

Client ConfigureClientBase() {
  auto impl = std::make_unique<Client::Impl>();
  impl->settings = BaseSettings();
  return Client(std::move(impl));
}

std::pair<Client, Error> ConfigureClientMTLS() {
  auto [certificate, err] = LoadClientCertificate(base::HostPath("/opt/tovakagent/etc/agent.pem"),
                                                  base::HostPath("/opt/tovakagent/etc/agent.key"));
  if (err) return {ConfigureClientBase(), err};
  auto impl = std::make_unique<Client::Impl>();
  impl->settings = BaseSettings();
  impl->settings.certificate = std::move(certificate);
  return {Client(std::move(impl)), Error()};
}

}  // namespace tovak::backend
