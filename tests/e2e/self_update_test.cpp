// The self-update check through the real program: a changed checksum leaves
// the new program beside the running one; a failed check is a warning and,
// on an enabled machine, core code 4 in the report.
#include <sys/stat.h>
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"
#include "support/signing_keys.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The published program's path on the fake backend; its checksum, statement and signature sit at
// the same path with .md5, .release and .sig added. The "quality" in it matches the UpdateChannel
// that the tests write to the state.
constexpr char kBase[] = "/linux/tovakagent/quality/tovakagent-updater.bin";

// Runs the real program in a sandbox against a local backend. A test writes the state, sets the
// routes, runs the program, then looks at the files beside it, its log and the requests the
// backend saw. Requests and log lines add up over the runs of one test, so a second run is judged
// by what came after the first.
class SelfUpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both base URLs lead to the same backend, so its one request list shows update downloads and
    // agent calls together.
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_.url();
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend_.url();
    box_.env["SSL_CERT_FILE"] = backend_.ca_file();
    // A new program of every byte value, larger than any read or write piece.
    std::string program;
    // The i * 31 part repeats every 256 bytes; i >> 9 moves the pattern on by one every 512, so
    // byte 0 is 0 and byte 512 is 1. The whole repeats only after 128 KiB, so a small block lost,
    // doubled or swapped shows in the comparison.
    for (int i = 0; i < 1 << 20; ++i) program += static_cast<char>((i * 31 + (i >> 9)) & 0xff);
    WriteAll(backend_.dir() + "/published.bin", program);
  }

  // The checksum is the caller's choice and need not belong to published.bin. The .sig and
  // .release routes name files that only the tests with a signing key write.
  Json UpdateRoutes(const std::string& md5) const {
    return Json::array({{{"method", {"HEAD", "GET"}},
                         {"path", std::string(kBase) + ".md5"},
                         {"body_json", {{"FileName", "tovakagent-updater.bin"}, {"MD5", md5}}}},
                        {{"method", {"HEAD", "GET"}}, {"path", std::string(kBase) + ".sig"}, {"body_file", "published.sig"}},
                        {{"method", {"HEAD", "GET"}},
                         {"path", std::string(kBase) + ".release"},
                         {"body_file", "published.release"}},
                        {{"method", {"HEAD", "GET"}}, {"path", kBase}, {"body_file", "published.bin"}}});
  }

  // Compares the whole path, so an empty suffix counts requests for the program alone. HEAD and
  // GET both count: one download makes 2.
  size_t RequestsFor(const std::string& suffix) const {
    size_t n = 0;
    for (const auto& request : backend_.Requests()) n += request["path"] == std::string(kBase) + suffix ? 1 : 0;
    return n;
  }
  size_t SignatureRequests() const { return RequestsFor(".sig"); }

  // from must not exceed the current number of messages, or the range would start past the end.
  std::vector<std::string> NewMessages(size_t from) const {
    auto all = Messages(box_.LogLines());
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }

  // Declared before the sandbox, so it is built first and destroyed last.
  FakeBackend backend_;
  AgentSandbox box_;
};

TEST_F(SelfUpdateRun, ChangedChecksumLeavesTheNewProgramBesideTheRunningOne) {
  box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"quality"})");
  backend_.SetRoutes(UpdateRoutes("0123456789abcdef0123456789abcdef"));
  const std::string installed = ReadAll(box_.ProgramPath());

  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;

  std::string fresh = box_.ProgramPath() + ".new";
  // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of binary.
  EXPECT_TRUE(ReadAll(fresh) == ReadAll(backend_.dir() + "/published.bin"));
  // umask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(FileMode(fresh), 0666u & ~mask);  // the child inherits this process's mask
  EXPECT_TRUE(ReadAll(box_.ProgramPath()) == installed);
  EXPECT_EQ(ReadAll(box_.ProgramPath() + ".md5"),
            R"({"FileName":"tovakagent-updater.bin","MD5":"0123456789abcdef0123456789abcdef"})");
  auto messages = Messages(box_.LogLines());
  // Stops the test here, since messages[1] would be out of range on a shorter log.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Found new agent version!!");
  // No signing key installed: no statement or signature is fetched.
  EXPECT_EQ(SignatureRequests(), 0u);
  EXPECT_EQ(RequestsFor(".release"), 0u);
  EXPECT_FALSE(fs::exists(box_.ProgramPath() + ".sig"));

  // Once the published checksum is the installed program's, nothing is fetched.
  fs::remove(fresh);
  backend_.SetRoutes(UpdateRoutes(os::HashFileMD5(box_.ProgramPath()).value));
  // Marks where the first run's requests end; the loop below starts from this index.
  size_t sent = backend_.Requests().size();
  size_t logged = messages.size();
  EXPECT_EQ(box_.Run({}).status, 0);
  auto requests = backend_.Requests();
  // Without at least one new request the loop below would check nothing and pass.
  ASSERT_GT(requests.size(), sent);
  for (size_t i = sent; i < requests.size(); ++i) EXPECT_NE(requests[i]["path"], kBase);
  EXPECT_FALSE(fs::exists(fresh));
  auto later = NewMessages(logged);
  EXPECT_EQ(std::count(later.begin(), later.end(), "Found new agent version!!"), 0);
}

TEST_F(SelfUpdateRun, WithASigningKeyTheNewProgramComesWithItsStatementAndSignature) {
  SigningKey key;
  WriteAll(box_.Host("/opt/tovakagent/etc/update-signing.pem"), key.public_pem());
  const std::string statement = R"({"Channel":"quality","Release":7,"SHA256":")" +
                                base::SHA256Hex(ReadAll(backend_.dir() + "/published.bin")) + "\"}\n";
  WriteAll(backend_.dir() + "/published.release", statement);
  // The signature is made from the file on disk, so the statement has to be written first.
  const std::string signature = key.SignatureFileFor(backend_.dir() + "/published.release");
  WriteAll(backend_.dir() + "/published.sig", signature);
  box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"quality"})");
  backend_.SetRoutes(UpdateRoutes("0123456789abcdef0123456789abcdef"));

  ProcessResult r = box_.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadAll(box_.ProgramPath() + ".new") == ReadAll(backend_.dir() + "/published.bin"));
  EXPECT_EQ(ReadAll(box_.ProgramPath() + ".sig"), signature);
  EXPECT_EQ(ReadAll(box_.ProgramPath() + ".release"), statement);
  EXPECT_EQ(SignatureRequests(), 2u);  // HEAD and GET, like every download
  EXPECT_EQ(RequestsFor(".release"), 2u);

  // A current program needs no signature either.
  backend_.SetRoutes(UpdateRoutes(os::HashFileMD5(box_.ProgramPath()).value));
  EXPECT_EQ(box_.Run({}).status, 0);
  // Counted over both runs: a second download would make it 4.
  EXPECT_EQ(SignatureRequests(), 2u);
  EXPECT_EQ(RequestsFor(".release"), 2u);
}

// With a signing key, a statement that cannot be read stops the check before
// the program is fetched: a warning, like any failed check.
TEST_F(SelfUpdateRun, AStatementThatIsNoStatementStopsTheCheck) {
  SigningKey key;
  WriteAll(box_.Host("/opt/tovakagent/etc/update-signing.pem"), key.public_pem());
  WriteAll(backend_.dir() + "/published.release", "<html>not found</html>");
  box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"","UpdateChannel":"quality"})");
  backend_.SetRoutes(UpdateRoutes("0123456789abcdef0123456789abcdef"));

  EXPECT_EQ(box_.Run({}).status, 0);
  bool warned = false;
  for (const auto& line : box_.LogLines()) {
    const std::string msg = line["msg"];
    // rfind with position 0 tests for a prefix; the reader's own error text after it is left open.
    if (msg.rfind("Error updating self: release statement: ", 0) == 0) warned = line["level"] == "warning";
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(RequestsFor(""), 0u) << "the program is not fetched";
  EXPECT_FALSE(fs::exists(box_.ProgramPath() + ".new"));
}

TEST_F(SelfUpdateRun, FailedCheckIsAWarningAndCodeFourOfAnEnabledPass) {
  box_.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"quality"})");
  MachineCertOptions cert;
  cert.with_chain = true;
  // Only this test enables the machine, so only it sets up a machine certificate and the agent
  // routes.
  backend_.MakeMachineCert(box_.Host("/opt/tovakagent/etc/agent.pem"), box_.Host("/opt/tovakagent/etc/agent.key"),
                           cert);
  Json conf = {{"machine_id", "m-1"},        {"corvanta_id", 12345},       {"enabled", true},
               {"agent_channel", "quality"}, {"submit_startup_minute", 0}, {"active_modules", Json::array()}};
  backend_.SetRoutes(Json::array({
      {{"method", "HEAD"}, {"path", std::string(kBase) + ".md5"}, {"status", 405}},
      {{"path", "/agent/agent/conf/"}, {"body_json", conf}},
      {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}},
      {{"method", "PUT"}, {"path_prefix", "/agent/agent/m-1/startupinfo/"}},
  }));

  ProcessResult r = box_.Run({});
  // The failed check shows in the log and the report, not in the process's exit status.
  EXPECT_EQ(r.status, 0) << r.err;

  // The log and the report carry this same text behind different prefixes.
  std::string failure =
      "Not-2xx response during HEAD request to " + backend_.url() + kBase + ".md5: 405 Method Not Allowed";
  auto lines = box_.LogLines();
  bool warned = false;
  for (const auto& line : lines) {
    if (line["msg"] == "Error updating self: " + failure) warned = line["level"] == "warning";
  }
  EXPECT_TRUE(warned);
  // Stays null if no report was posted, and the comparisons below then fail.
  Json core;
  size_t heads = 0;
  for (const auto& request : backend_.Requests()) {
    if (request["path"] == "/agent/agent/m-1/log/")
      core = Json::parse(request["body"].get<std::string>())["submodules"][0];
    if (request["method"] == "HEAD") ++heads;
  }
  // Counts HEAD requests to any path, so a HEAD added elsewhere in the pass would change it too.
  EXPECT_EQ(heads, 4u);
  EXPECT_EQ(core["exit_code"], 4);
  EXPECT_EQ(core["err_message"], "Update self error: " + failure);
  EXPECT_FALSE(fs::exists(box_.ProgramPath() + ".md5"));
}

}  // namespace
}  // namespace tovak::testing
