// The transport's rules against a local HTTPS server: which redirects are
// followed, how large an answer may be, and what is refused before sending.
#include "net/session.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "net/trust_store.h"
#include "support/large_answers.h"
#include "support/plain_listener.h"
#include "unit/backend/client_test_support.h"

namespace tovak::net {
namespace {

using nlohmann::json;

// Gives each test its own HTTPS backend and a way to send one request to it. Perform builds a new
// Session each time, so no session state carries over from one call to the next.
class SessionTest : public backend::ClientTest {
 protected:
  // The settings are taken by value and their user_agent is overwritten, so a test that wants
  // another one has to build its own Session.
  Outcome Perform(const Request& request, Settings settings = Settings()) {
    settings.user_agent = UserAgent();
    Session session(std::move(settings));
    return session.Perform(request);
  }
  std::string URL(const std::string& path) const { return backend_.server.url() + path; }

  backend::TrustedBackend backend_;
};

// A POST becomes a GET on 301, 302 and 303 and stays a POST on 307 and 308. 300 and 304 come back
// as plain answers even with a Location header. An http target on one of the followed statuses is
// a failure, not an answer.
TEST_F(SessionTest, RedirectsAreFollowedOnlyOnTheirStatusesAndOnlyToHttps) {
  struct Case {
    int status;
    bool https_target;
    bool followed;
    std::string method_after;  // of the followed request
  } cases[] = {
      {300, true, false, ""},     {300, false, false, ""},    {301, true, true, "GET"},  {301, false, false, ""},
      {302, true, true, "GET"},   {302, false, false, ""},    {303, true, true, "GET"},  {303, false, false, ""},
      {304, true, false, ""},     {304, false, false, ""},    {307, true, true, "POST"}, {307, false, false, ""},
      {308, true, true, "POST"},  {308, false, false, ""},
  };
  for (const Case& c : cases) {
    testing::PlainListener plain;
    std::string target = c.https_target ? "/final" : plain.url() + "/final";
    backend_.server.SetRoutes(json::array({
        {{"path", "/start"}, {"status", c.status}, {"headers", {{"Location", target}}}, {"body", ""}},
        {{"path", "/final"}, {"body", "final answer"}},
    }));
    // Requests are counted as a difference, so earlier cases do not matter: a followed redirect
    // adds two, /start and /final, the others only /start.
    size_t before = backend_.server.Requests().size();
    std::string label = std::to_string(c.status) + (c.https_target ? " to https" : " to http");

    Outcome out = Perform(Request{.method = "POST", .url = URL("/start"), .body = "{}"});
    auto requests = backend_.server.Requests();
    EXPECT_FALSE(plain.Connected()) << label;
    if (c.followed) {
      ASSERT_TRUE(out.answered()) << label << ": " << out.failure.text();
      EXPECT_EQ(out.head.status, 200) << label;
      EXPECT_EQ(out.body, "final answer") << label;
      ASSERT_EQ(requests.size() - before, 2u) << label;
      EXPECT_EQ(requests.back()["method"], c.method_after) << label;
    } else if (c.status == 300 || c.status == 304) {
      ASSERT_TRUE(out.answered()) << label << ": " << out.failure.text();
      EXPECT_EQ(out.head.status, c.status) << label;
      EXPECT_EQ(requests.size() - before, 1u) << label;
    } else {
      // One request has gone out by now, the POST to /start; the refusal concerns the hop to the
      // plain listener, which must see no connection.
      EXPECT_EQ(out.kind, Outcome::Kind::kFailed) << label;
      EXPECT_EQ(out.failure.text(), "POST \"" + URL("/start") + "\": redirect to \"" + plain.url() +
                                        "/final\" refused: only https addresses are followed")
          << label;
      EXPECT_EQ(requests.size() - before, 1u) << label;
    }
  }
}

// On to another host (same server, named "localhost"), only allow-listed
// headers follow the redirect; on the same origin every header does.
TEST_F(SessionTest, RedirectToAnotherOriginCarriesOnlyAllowListedHeaders) {
  const std::string port = std::to_string(backend_.server.port());
  // Both targets reach the same server and port; in the second only the host name differs, which
  // is enough to make it another origin.
  for (const std::string& target : {std::string("/final"), "https://localhost:" + port + "/final"}) {
    backend_.server.SetRoutes(json::array({
        {{"path", "/start"}, {"status", 307}, {"headers", {{"Location", target}}}, {"body", ""}},
        {{"path", "/final"}, {"body", "final answer"}},
    }));
    Outcome out = Perform(Request{.method = "POST",
                                  .url = URL("/start"),
                                  .headers = {{"Content-Type", "application/json"},
                                              {"TovakAgent-MachineID", "m-1"},
                                              {"X-Sentry-Auth", "Sentry sentry_key=k"}},
                                  .body = "{}"});
    ASSERT_TRUE(out.answered()) << target << ": " << out.failure.text();
    // The last request is the one to /final. As 307 keeps the POST and its body, Content-Type has
    // to survive in both cases.
    json headers = backend_.server.Requests().back()["headers"];
    const bool same_origin = target == "/final";
    EXPECT_EQ(headers.value("Content-Type", ""), "application/json") << target;
    EXPECT_EQ(headers.contains("TovakAgent-MachineID"), same_origin) << target << headers.dump();
    EXPECT_EQ(headers.contains("X-Sentry-Auth"), same_origin) << target << headers.dump();
  }
  EXPECT_TRUE(KeptAcrossOrigins("accept-encoding"));
  EXPECT_FALSE(KeptAcrossOrigins("Authorization"));
}

TEST_F(SessionTest, WithoutRedirectsA3xxIsTheAnswer) {
  backend_.server.SetRoutes(json::parse(R"([{"path": "/start", "status": 302, "headers": {"Location": "/final"}}])"));
  Settings settings;
  settings.redirects = Redirects::kNever;
  Outcome out = Perform(Request{.url = URL("/start")}, settings);
  ASSERT_TRUE(out.answered()) << out.failure.text();
  EXPECT_EQ(out.head.status, 302);
  EXPECT_EQ(backend_.server.Requests().size(), 1u);
}

// A CR or LF inside a header would end its line and let the rest pass as a header of its own, and
// a dot segment could be resolved to another path, so such requests fail with nothing sent.
TEST_F(SessionTest, HeadersWithControlCharactersAndDotSegmentsAreRefusedBeforeSending) {
  struct Case {
    std::string path;
    // The NUL case gives its length of 4 by hand, since a plain literal would end at the NUL and
    // leave just "m".
    HeaderList headers;
    std::string complaint;
  } cases[] = {
      {"/agent/agent/conf/", {{"TovakAgent-MachineID", "m-1\r\nX-Injected: 1"}}, "the header \"TovakAgent-MachineID\""},
      {"/agent/agent/conf/", {{"TovakAgent-MachineID", "m-1\n"}}, "holds a control character"},
      {"/agent/agent/conf/", {{"TovakAgent-MachineID", std::string("m\0-1", 4)}}, "holds a control character"},
      {"/agent/agent/conf/", {{"X-Name\r\nInjected", "v"}}, "holds a control character"},
      {"/agent/agent/./enabled/", {}, "the path segment \".\""},
      {"/agent/agent/../enabled/", {}, "the path segment \"..\""},
      {"/agent/agent/..", {}, "the path segment \"..\""},
  };
  for (const Case& c : cases) {
    Outcome out = Perform(Request{.url = URL(c.path), .headers = c.headers});
    EXPECT_EQ(out.kind, Outcome::Kind::kFailed) << c.path;
    // The URL is quoted as it was given, dot segments included, and a request without a method
    // counts as GET.
    EXPECT_TRUE(out.failure.text().starts_with("GET \"" + URL(c.path) + "\": ")) << out.failure.text();
    EXPECT_NE(out.failure.text().find(c.complaint), std::string::npos) << out.failure.text();
  }
  EXPECT_TRUE(backend_.server.Requests().empty());

  // Dots inside a segment are no dot segment.
  backend_.server.SetRoutes(json::parse(R"([{"path": "/agent/agent/.m..1./enabled/", "body": "ok"}])"));
  // A tab is let through in a header value, unlike the control characters above.
  Outcome fine = Perform(Request{.url = URL("/agent/agent/.m..1./enabled/"), .headers = {{"X-Tab", "a\tb"}}});
  ASSERT_TRUE(fine.answered()) << fine.failure.text();
  EXPECT_EQ(fine.body, "ok");
}

// ---- Answer size --------------------------------------------------------------

// Runs one fetch in a child whose address space is limited to 1 GiB (not
// under the sanitizers, which reserve far more): 0 when it ended as a failure
// naming the limit, 1 when the whole body arrived, 2 for anything else
// (a crash included).
int FetchUnderMemoryLimit(const std::string& url, uint64_t expected_body) {
  // The child keeps the memory limit, and a crash when it is hit, out of the test process. It
  // leaves by _exit, so that exit handlers inherited from the parent do not run in it.
  pid_t pid = ::fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rlimit limit{1ull << 30, 1ull << 30};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    Settings settings;
    settings.decompress = true;
    settings.user_agent = UserAgent();
    // Sizes are under test here, not time: no scaled-down request limit on a busy machine.
    settings.total_limit = std::chrono::minutes(10);
    // max_answer_bytes is left at its default, the 32 MiB limit named in the expected failure: 32
    // * 1024 * 1024 = 33554432.
    Session session(settings);
    Outcome out = session.Perform(Request{.url = url});
    // The whole text is compared, so a failure for another reason, such as a broken connection,
    // ends as 2 and not as 0.
    if (out.kind == Outcome::Kind::kFailed &&
        out.failure.text() == "GET \"" + url + "\": the answer body is larger than the limit of 33554432 bytes "
                                               "(32 MiB); not read further") {
      ::_exit(0);
    }
    ::_exit(out.answered() && out.body.size() == expected_body ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has not exited by itself and so counts as 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(SessionTest, AnswersLargerThanTheLimitFailAfterDecompressionWithoutReadingOn) {
  std::string dir = backend_.server.dir();
  testing::WriteAll(dir + "/limit.bin", std::string(kMaxAnswerBytes, 'a'));
  testing::WriteAll(dir + "/over.bin", std::string(kMaxAnswerBytes + 1, 'a'));
  // Small on disk, but 1 GiB once unpacked, as much as the child's whole address space; only a
  // reader that stops early can report the limit instead of running out.
  testing::WriteGzipOfZeros(dir + "/bomb.gz", size_t{1} << 30);
  backend_.server.SetRoutes(json::parse(R"([
    {"path": "/limit", "body_file": "limit.bin", "headers": {"Content-Type": "application/json"}},
    {"path": "/over", "body_file": "over.bin", "headers": {"Content-Type": "application/json"}},
    {"path": "/bomb", "body_file": "bomb.gz", "headers": {"Content-Type": "application/json", "Content-Encoding": "gzip"}}
  ])"));
  struct Case {
    std::string path;
    int result;
  } cases[] = {{"/limit", 1}, {"/over", 0}, {"/bomb", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(FetchUnderMemoryLimit(URL(c.path), kMaxAnswerBytes), c.result) << c.path;
  }
  // One request for each path: a body over the limit is not fetched a second time.
  EXPECT_EQ(backend_.server.Requests().size(), 3u);
}

TEST_F(SessionTest, ASinkTakesAnUnlimitedBody) {
  std::string dir = backend_.server.dir();
  testing::WriteAll(dir + "/over.bin", std::string(kMaxAnswerBytes + 1, 'a'));
  backend_.server.SetRoutes(json::parse(R"([{"path": "/over", "body_file": "over.bin"}])"));
  // Begin takes the status from the head and Write only adds up lengths, so the body is counted
  // without being kept. An empty base::Error tells the session to go on.
  struct Counter : BodySink {
    base::Error Begin(const AnswerHead& head) override {
      status = head.status;
      return base::Error();
    }
    base::Error Write(std::string_view bytes) override {
      bytes_ += bytes.size();
      return base::Error();
    }
    int status = 0;
    uint64_t bytes_ = 0;
  } counter;
  Settings settings;
  settings.max_answer_bytes = kUnlimited;
  settings.user_agent = UserAgent();
  settings.total_limit = std::chrono::minutes(10);  // as above: sizes, not time
  Session session(settings);
  Outcome out = session.Perform(Request{.url = URL("/over")}, &counter);
  ASSERT_TRUE(out.answered()) << out.failure.text();
  EXPECT_EQ(counter.status, 200);
  EXPECT_EQ(counter.bytes_, kMaxAnswerBytes + 1);
  // What went to the sink is not collected in the outcome as well.
  EXPECT_TRUE(out.body.empty());
}

// ---- Trust store ----------------------------------------------------------

TEST_F(SessionTest, TheTrustStoreIsReadOnceAndAgainOnlyForOtherPlaces) {
  StorePtr first = SharedTrustStore().value;
  StorePtr second = SharedTrustStore().value;
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  {
    backend::TrustedBackend other;
    StorePtr moved = SharedTrustStore().value;
    EXPECT_NE(moved.get(), first.get());
  }
  {
    // Without the variables: this host's bundle, whose roots are parsed when asked for.
    os::ScopedTestSeam host_root("TOVAK_TEST_ROOT", "");
    os::ScopedTestSeam no_file("SSL_CERT_FILE", "");
    os::ScopedTestSeam no_dir("SSL_CERT_DIR", "");
    if (!FindTrustPlaces().ok() || FindTrustPlaces().value.file.empty()) GTEST_SKIP() << "no system trust bundle";
    StorePtr system = SharedTrustStore().value;
    ASSERT_TRUE(system);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(system.get())), 0);
    FILE* f = std::fopen(FindTrustPlaces().value.file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    CertPtr root(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    ASSERT_TRUE(root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, system.get(), nullptr, nullptr);
    X509_OBJECT* found = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, X509_get_subject_name(root.get()));
    EXPECT_NE(found, nullptr);
    X509_OBJECT_free(found);
    X509_STORE_CTX_free(ctx);
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(system.get())), 0);
  }
  backend_.server.SetRoutes(json::parse(R"([{"path": "/x", "body": "trusted"}])"));
  Outcome out = Perform(Request{.url = URL("/x")});
  ASSERT_TRUE(out.answered()) << out.failure.text();
  EXPECT_EQ(out.body, "trusted");
}

}  // namespace
}  // namespace tovak::net
