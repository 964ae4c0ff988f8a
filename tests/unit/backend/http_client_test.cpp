/*
 * Tests the HTTP client against the fake backend: statuses, retries, limits, certificate trust,
 * JSON decoding, URL building, headers, redirects, cookies and threads. A typical test sets the
 * backend's routes, sends a request through a client from ConfigureClientBase, and then checks the
 * returned response and error as well as the requests that the backend recorded. The number of
 * recorded requests tells a single attempt from a repeated one. ClientTest scales waits by 0.01,
 * so the retry tests take a fraction of the normal time.
 */
#include "backend/http_client.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "environments.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovak::backend {
namespace {

using nlohmann::json;

class HttpClientTest : public ClientTest {
 protected:
  // Sends a GET without a machine ID. By default the client is new for the call, so nothing such
  // as a cookie carries over; a test that needs its own client moves it in.
  base::Result<Response> Get(const std::string& path, Client client = ConfigureClientBase()) {
    Request request{.url = backend_.server.url() + path};
    return client.Do(request);
  }

  TrustedBackend backend_;
};

TEST_F(HttpClientTest, AnyStatusIsAnAnswerGotInOneAttempt) {
  // The bodies must arrive untouched, blanks and newline included, and the reason phrase as the
  // server sent it, "Go Away" in place of the usual one. The 301 has no Location, so there is
  // nothing to follow and it is returned as the answer.
  struct Case {
    json route;
    int code;
    std::string status;
    std::string body;
  } cases[] = {
      {{{"status", 500}, {"body", "  backend broke\n"}}, 500, "500 Internal Server Error", "  backend broke\n"},
      {{{"status", 404}, {"body", "no such machine"}}, 404, "404 Not Found", "no such machine"},
      {{{"status", 403}, {"reason", "Go Away"}, {"body", ""}}, 403, "403 Go Away", ""},
      {{{"status", 301}, {"body", "moved, nowhere"}}, 301, "301 Moved Permanently", "moved, nowhere"},
  };
  for (const auto& c : cases) {
    json route = c.route;
    route["path"] = "/answer";
    backend_.server.SetRoutes(json::array({route}));
    size_t before = backend_.server.Requests().size();
    auto [response, err] = Get("/answer");
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(response.status_code, c.code);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(backend_.server.Requests().size() - before, 1u) << c.status;
  }
}

TEST_F(HttpClientTest, NoAnswerIsTriedThreeTimesWithWaitsInBetween) {
  backend_.server.SetRoutes(json::parse(R"([{"path": "/gone", "action": "drop"}])"));
  ::testing::internal::CaptureStderr();
  auto [response, err] = Get("/gone");
  std::string stderr_text = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("GET \"" + backend_.server.url() + "/gone\": ")) << err.text();
  EXPECT_EQ(response.status_code, 0);
  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The lower bound is 15 * 0.01 = 0.15 s between two requests. Only the minimum is checked, as a
  // busy machine may stretch the wait.
  double minimum_wait = 15 * kTestTimeScale;
  EXPECT_GE(requests[1]["time"].get<double>() - requests[0]["time"].get<double>(), minimum_wait);
  EXPECT_GE(requests[2]["time"].get<double>() - requests[1]["time"].get<double>(), minimum_wait);
  // One line is expected per attempt, the last one included. The pattern lets a line end in either
  // way; the checks after it tie the attempt number to the order and "giving up" to the last line.
  std::regex line(R"(\[ERR\] GET "[^"]+/gone": .+ \(attempt [123] of 3\), (retrying in \S+|giving up))");
  std::vector<std::string> lines;
  std::istringstream text(stderr_text);
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << stderr_text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
    EXPECT_NE(lines[i].find("(attempt " + std::to_string(i + 1) + " of 3)"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[2].find("giving up"), std::string::npos);
}

TEST_F(HttpClientTest, AServerThatStallsFailsTheAttemptAfterTheScaledLimit) {
  // The server stalls for 60 s, far beyond the scaled limit, so it is the client that ends each
  // attempt. The message names the scaled time: 1.2 s is 120 s times 0.01.
  backend_.server.SetRoutes(json::parse(R"([{"path": "/slow", "action": "stall", "stall_seconds": 60}])"));
  ::testing::internal::CaptureStderr();
  auto [response, err] = Get("/slow");
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no data received for 1.2s"), std::string::npos) << err.text();
  EXPECT_EQ(backend_.server.Requests().size(), 3u);
}

TEST_F(HttpClientTest, AnUntrustedServerGetsNoRequest) {
  testing::TempDir other;
  testing::ProcessResult made = testing::RunProcess(
      {"/usr/bin/python3", testing::SourceDir() + "/testing/pki.py", "ca", other.path()}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(made.status, 0) << made.err;
  // This seam replaces the CA file set by backend_ for the rest of the test, so the backend's
  // certificate comes from a CA the client does not know. The handshake fails before HTTP starts,
  // which is why no request is recorded.
  os::ScopedTestSeam another_ca("SSL_CERT_FILE", other.Join("ca.pem"));
  ::testing::internal::CaptureStderr();
  auto [response, err] = Get("/anything");
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
  EXPECT_TRUE(backend_.server.Requests().empty());
}

TEST_F(HttpClientTest, JSONAnswersAreDecodedOnlyWhen2xxNot204AndDeclaredJSON) {
  // kRecord hands the client a RecordReader to fill, kGeneric asks only for the parsed value, and
  // kNone asks for neither, in which case even a malformed JSON body is no error.
  enum class Decode { kRecord, kGeneric, kNone };
  struct Case {
    std::string name;
    int status;
    json content_type;  // null: no Content-Type header
    std::string body;
    Decode decode;
    bool decoded;
    std::string failure;  // "" for none
  } cases[] = {
      {"json with charset", 200, "application/json; charset=utf-8", R"({"Enabled":true,"name":"web01"})",
       Decode::kRecord, true, ""},
      {"problem+json 201", 201, "application/problem+json", R"({"enabled":true})", Decode::kRecord, true, ""},
      {"json-seq", 299, "application/json-seq", R"({"enabled":true})", Decode::kRecord, true, ""},
      {"text/plain", 200, "text/plain; charset=utf-8", R"({"enabled":true})", Decode::kRecord, false, ""},
      {"no content type", 200, nullptr, R"({"enabled":true})", Decode::kRecord, false, ""},
      {"204", 204, "application/json", "", Decode::kRecord, false, ""},
      {"404 with json", 404, "application/json", R"({"enabled":true})", Decode::kRecord, false, ""},
      {"malformed", 200, "application/json", "{not json", Decode::kRecord, false, "parse error"},
      {"empty body", 200, "application/json", "", Decode::kRecord, false, "unexpected end of JSON input"},
      {"wrong type", 200, "application/json", R"({"enabled":"yes"})", Decode::kRecord, false,
       "json: cannot unmarshal string into field Probe.enabled of type bool"},
      {"generic", 200, "application/json", R"({"data":[1,2]})", Decode::kGeneric, true, ""},
      {"nothing asked", 200, "application/json", "{not json", Decode::kNone, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json route = {{"path", "/decode"}, {"status", c.status}, {"body", c.body},
                  {"headers", {{"Content-Type", c.content_type}}}};
    backend_.server.SetRoutes(json::array({route}));
    size_t before = backend_.server.Requests().size();

    bool enabled = false;
    std::string name;
    base::json::RecordReader reader("Probe");
    reader.Bool("enabled", &enabled).Text("name", &name);
    Request request{.url = backend_.server.url() + "/decode"};
    if (c.decode == Decode::kRecord) request.answer_record = &reader;
    request.decode_generic = c.decode == Decode::kGeneric;
    auto [response, err] = ConfigureClientBase().Do(request);

    // A decoding failure is not a missing answer: it must not be retried, and status and body are
    // returned along with the error.
    EXPECT_EQ(backend_.server.Requests().size() - before, 1u);
    EXPECT_EQ(response.status_code, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.json_decoded, c.decoded);
    if (c.failure.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_NE(err.text().find(c.failure), std::string::npos) << err.text();
    }
    if (c.decoded) {
      EXPECT_EQ(response.json, base::json::Value::parse(c.body));
    }
    // The flag can change only through the reader, so a generic decode leaves it false even though
    // response.json is set.
    EXPECT_EQ(enabled, c.decoded && c.decode == Decode::kRecord);
  }
}

TEST_F(HttpClientTest, MachineIDIsSentAsOneEscapedPathSegment) {
  // The slash, space, semicolon, question mark and the two bytes C3 A9 are escaped, while $&+:=@~
  // stay as they are. An unescaped question mark would start a query, which the last check
  // excludes.
  Request request{.url = backend_.server.url() + "/agent/agent/{machineID}/enabled/",
                  .machine_id = "a/b c;\xc3\xa9?$&+:=@~"};
  auto [response, err] = ConfigureClientBase().Do(request);
  ASSERT_FALSE(err) << err.text();
  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/agent/agent/a%2Fb%20c%3B%C3%A9%3F$&+:=@~/enabled/");
  EXPECT_EQ(requests[0]["query"], "");
}

TEST_F(HttpClientTest, MachineIDsThatLeaveTheirSegmentOrHeaderFailBeforeSendingOnce) {
  // Escaping does not help with . and .., because dots are ordinary URL characters and such a
  // segment is resolved to another path. The third ID can be escaped in the path, but in a header
  // its line break would begin another header.
  struct Case {
    std::string machine_id;
    bool in_header;
    std::string complaint;
  } cases[] = {
      {".", false, "the path segment \".\""},
      {"..", false, "the path segment \"..\""},
      {"m-1\r\nX-Injected: 1", true, "the header \"TovakAgent-MachineID\" holds a control character"},
  };
  for (const Case& c : cases) {
    Request request{.url = backend_.server.url() + "/agent/agent/{machineID}/enabled/", .machine_id = c.machine_id};
    if (c.in_header) request.headers = {{"TovakAgent-MachineID", c.machine_id}};
    ::testing::internal::CaptureStderr();
    auto [response, err] = ConfigureClientBase().Do(request);
    // An attempt without an answer is logged, so empty standard error shows that none was made.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.complaint;
    ASSERT_TRUE(err) << c.complaint;
    EXPECT_NE(err.text().find(c.complaint), std::string::npos) << err.text();
  }
  EXPECT_TRUE(backend_.server.Requests().empty());
}

TEST_F(HttpClientTest, WithoutAMachineIDTheURLIsUsedUnchanged) {
  backend_.server.SetRoutes(json::parse(R"([{"path_prefix": "/modules/", "body": "ok"}])"));
  auto [response, err] = Get("/modules/hello-world/{machineID}/");
  ASSERT_FALSE(err) << err.text();
  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/modules/hello-world/{machineID}/");
}

TEST_F(HttpClientTest, RequestCarriesBodyHeadersAndUserAgentOverHTTP11WithConnectionClose) {
  Request request{.method = "POST",
                  .url = backend_.server.url() + "/agent/agent/m-1/log/",
                  .headers = {{"TovakAgent-MachineID", "m-1"}},
                  .body = base::json::Value{{"Output", "<b> & </b>"}, {"ExitCode", 3}}};
  auto [response, err] = ConfigureClientBase().Do(request);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(response.http_version, "HTTP/1.1");

  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& sent = requests[0];
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["http_version"], "HTTP/1.1");
  EXPECT_EQ(sent["body"], R"({"Output":"\u003cb\u003e \u0026 \u003c/b\u003e","ExitCode":3})");
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(sent["headers"]["TovakAgent-MachineID"], "m-1");
  EXPECT_EQ(sent["headers"]["Connection"], "close");
  EXPECT_FALSE(sent["client_cert_verified"].get<bool>());
  std::string agent = sent["headers"]["User-Agent"];
  EXPECT_EQ(agent, UserAgent());
  EXPECT_TRUE(std::regex_match(agent, std::regex(R"(TovakAgent v/[^;]+; libcurl v/\d+\.\d+\.\d+[^;]*; \(linux,amd64\))")))
      << agent;
  EXPECT_TRUE(agent.starts_with(std::string("TovakAgent v/") + AGENT_SHORT_SHA + "; ")) << agent;
}

TEST_F(HttpClientTest, EveryExchangeOpensItsOwnConnection) {
  Client client = ConfigureClientBase();
  Request request{.url = backend_.server.url() + "/x"};
  ASSERT_FALSE(client.Do(request).error);
  ASSERT_FALSE(client.Do(request).error);
  ASSERT_FALSE(ConfigureClientBase().Do(request).error);

  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Two uses of one client and one of another must come from three different local ports, which
  // means that no connection was reused.
  std::set<int> ports;
  for (const auto& r : requests) {
    ports.insert(r["client_port"].get<int>());
    EXPECT_EQ(r["headers"]["Connection"], "close");
  }
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndCookiesLastAsLongAsTheClient) {
  backend_.server.SetRoutes(json::parse(R"([
    {"path": "/start", "status": 302, "headers": {"Location": "/final", "Set-Cookie": "session=abc; Path=/"}},
    {"path": "/final", "status": 200, "headers": {"X-Final": "yes"}, "body_json": {"enabled": true}}
  ])"));
  Client client = ConfigureClientBase();
  auto [response, err] = Get("/start", std::move(client));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.body, R"({"enabled":true})");
  // Headers belong to the final answer only: X-Final is found under its lower-case name, and the
  // Location of the 302 is gone.
  EXPECT_EQ(response.Header("x-final"), "yes");
  EXPECT_EQ(response.Header("Location"), "");

  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/final");
  // The cookie was set by the redirect itself and must already be sent with the request that
  // follows it.
  EXPECT_EQ(requests[1]["headers"]["Cookie"], "session=abc");
}

TEST_F(HttpClientTest, CookiesAreKeptByOneClientOnly) {
  backend_.server.SetRoutes(json::parse(R"([
    {"path": "/login", "headers": {"Set-Cookie": "session=abc; Path=/"}, "body": "ok"}
  ])"));
  Client client = ConfigureClientBase();
  Request login{.url = backend_.server.url() + "/login"};
  Request next{.url = backend_.server.url() + "/next"};
  ASSERT_FALSE(client.Do(login).error);
  ASSERT_FALSE(client.Do(next).error);
  ASSERT_FALSE(ConfigureClientBase().Do(next).error);

  auto requests = backend_.server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["headers"]["Cookie"], "session=abc");
  EXPECT_FALSE(requests[2]["headers"].contains("Cookie"));
}

TEST_F(HttpClientTest, TenRedirectsAtMostAndNoRepetition) {
  backend_.server.SetRoutes(json::parse(R"([{"path": "/loop", "status": 302, "headers": {"Location": "/loop"}}])"));
  auto [response, err] = Get("/loop");
  ASSERT_TRUE(err);
  // The first request and ten redirects make 11. Repeating the exchange for three attempts would
  // have made 33.
  EXPECT_EQ(backend_.server.Requests().size(), 11u);
}

// This uses ClientTest, without a backend, since nothing is to be sent. The URLs have an unknown
// scheme, an unclosed IPv6 bracket and no host; empty standard error shows that no attempt was
// logged or repeated.
TEST_F(ClientTest, AnUnusableURLFailsWithoutRepetition) {
  for (std::string url : {"htps://127.0.0.1/x", "https://[::1/x", "/agent/agent/conf/"}) {
    ::testing::internal::CaptureStderr();
    auto [response, err] = ConfigureClientBase().Do(Request{.url = url});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << url;
    EXPECT_TRUE(err.text().starts_with("GET \"" + url + "\": ")) << err.text();
  }
}

TEST_F(HttpClientTest, ClientsWorkFromSeveralThreadsAtOnce) {
  backend_.server.SetRoutes(json::parse(R"([{"path": "/conf", "body_json": {"enabled": true}}])"));
  constexpr int kThreads = 4;
  // Sized up front so that the threads write to separate elements and the vector does not move,
  // which needs no lock. The elements are read only after the joins.
  std::vector<int> decoded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        bool enabled = false;
        // The request only points to the reader, and the reader to enabled, so both must outlive
        // Do and belong to one round of one thread.
        base::json::RecordReader reader("Probe");
        reader.Bool("enabled", &enabled);
        Request request{.url = backend_.server.url() + "/conf", .answer_record = &reader};
        auto [response, err] = ConfigureClientBase().Do(request);
        if (!err && enabled) ++decoded[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded, std::vector<int>(kThreads, 2));
  EXPECT_EQ(backend_.server.Requests().size(), 2u * kThreads);
}

}  // namespace
}  // namespace tovak::backend
