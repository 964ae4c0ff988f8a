/*
 * Checks when ManageStartupInfo submits the startup inventory, what it sends, and which code it
 * returns for each kind of failure. A test writes a stored state, sets the fake backend's answer,
 * makes a pass, and then compares the recorded PUTs, the stored state and the log. Due submissions
 * write the state before the PUT goes out, so a test that needs another one has to put an old
 * state back first. The addresses come from the real host and are read again for comparison.
 */
#include "inventory/schedule.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "inventory/collect.h"
#include "inventory/local_addresses.h"
#include "inventory/startup_state.h"
#include "inventory_test_support.h"

namespace tovak::inventory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two states differ in the second value alone: with false the PUT goes out without a client
// certificate, with true over mutual TLS.
const records::AgentState kInactive{"m-1", false, "web01", "beta"};
const records::AgentState kEnabled{"m-1", true, "web01", "beta"};

// Whole seconds since the epoch, the same unit as LastStartupSubmit, so the two can be compared
// directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The schedule against a fake backend that answers every startupinfo PUT.
class ScheduleTest : public InventoryTest {
 protected:
  ScheduleTest() : backend_url_("TOVAK_TEST_BACKEND_URL", backend_.server.url()) {
#ifdef TOVAK_TEST_HOOKS
    os::SetTimeScaleForTesting(backend::kTestTimeScale);
#endif
    Answer(200, "");
  }

  // The [^/]+ takes one path segment, so a machine id with a slash in it fits in its escaped form
  // alone, as m%2F1%20x does.
  void Answer(int status, const std::string& body) const {
    backend_.server.SetRoutes(json::array(
        {{{"method", "PUT"}, {"path_regex", "/agent/agent/[^/]+/startupinfo/linux/"}, {"status", status}, {"body", body}}}));
  }

  void WriteStartupState(const std::string& content) const { testing::WriteAll(StartupStatePath(), content); }

  StartupInfoState StoredState() const {
    auto [state, err] = LoadStartupState();
    EXPECT_FALSE(err) << err.text();
    return state;
  }

  // The fingerprint of the host's addresses as a submission would store it.
  std::string CurrentIPFingerprint() {
    auto [ips, err] = GetLocalAddresses();
    return GetMD5Hash(CalcIpsUniqueString(ips));
  }

  // Returns the PUTs recorded so far in the whole test, not just those of the last pass; tests
  // with several passes compare counts.
  std::vector<json> Puts() const {
    std::vector<json> puts;
    for (const json& r : backend_.server.Requests()) {
      if (r["method"] == "PUT") puts.push_back(r);
    }
    return puts;
  }

  // Each log line has to be a JSON object, or the parse throws and the test fails. A line without
  // "msg" gives an empty text, so the positions still match the lines.
  std::vector<std::string> NewMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line : NewLogLines()) messages.push_back(json::parse(line).value("msg", ""));
    return messages;
  }

  // Declared ahead of backend_url_ because the constructor takes the URL from it; members are
  // initialised in the order of declaration and destroyed in reverse.
  backend::TrustedBackend backend_;
  os::ScopedTestSeam backend_url_;
};

TEST_F(ScheduleTest, NewMachineGetsABackDatedStateAndWaitsForTheInterval) {
  int64_t before = Now();
  auto [code, err] = ManageStartupInfo(kInactive, 1440);
  int64_t after = Now();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Puts().empty());

  StartupInfoState stored = StoredState();
  EXPECT_EQ(stored.Software + stored.IP + stored.KB + stored.Roles, "");
  // Whole hours, 0 to 11, before the moment of creation.
  int64_t hours = (after - stored.LastStartupSubmit + 1800) / 3600;
  // The 1800 added above rounds to the nearest hour. A state dated 3 hours back and read one
  // second later gives (10801 + 1800) / 3600 = 3.
  EXPECT_GE(hours, 0);
  EXPECT_LE(hours, 11);
  // With the hours known, the creation time must lie between before and after, which shows that
  // the shift was a whole number of hours.
  EXPECT_GE(stored.LastStartupSubmit, before - hours * 3600);
  EXPECT_LE(stored.LastStartupSubmit, after - hours * 3600);
  EXPECT_EQ(testing::ReadAll(StartupStatePath()),
            R"({"LastStartupSubmit":)" + std::to_string(stored.LastStartupSubmit) + R"(,"Software":"","IP":"","KB":"","Roles":""})");
  // umask can be read only by setting it, so it is set to 0 and put back at once. A mask of 022
  // then gives an expected mode of 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testing::FileMode(StartupStatePath()), 0777u & ~mask);
  EXPECT_EQ(testing::FileMode(StartupStateDir()), 0777u & ~mask);
  EXPECT_EQ(NewMessages(), std::vector<std::string>{"Skipping submit startup info "});
}

TEST_F(ScheduleTest, DueWhenAStoredFingerprintChangedOrTheIntervalPassed) {
  struct Case {
    const char* name;
    int64_t age_seconds;
    std::string stored_ip;  // "current": the fingerprint of the host's addresses now
    int64_t minutes;
    bool sent;
  };
  // Either reason is enough. A stored address fingerprint that differs sends after 100 seconds of
  // a 1440 minute interval, and with equal addresses 61 seconds are past a 1 minute interval while
  // 30 are not. An empty fingerprint is not compared, so it does not count as a change.
  const Case cases[] = {
      {"interval 0", 10, "", 0, true},
      {"empty fingerprints never differ", 100, "", 1440, false},
      {"a changed address", 100, "0123456789abcdef0123456789abcdef", 1440, true},
      {"same addresses", 100, "current", 1440, false},
      {"interval passed", 61, "current", 1, true},
      {"interval not passed", 30, "current", 1, false},
  };
  for (const Case& c : cases) {
    fs::create_directories(StartupStateDir());
    int64_t stored_time = Now() - c.age_seconds;
    std::string ip = c.stored_ip == "current" ? CurrentIPFingerprint() : c.stored_ip;
    WriteStartupState(R"({"LastStartupSubmit":)" + std::to_string(stored_time) + R"(,"Software":"","IP":")" + ip +
                      R"(","KB":"","Roles":""})");
    // All cases share one backend, so the count before the pass is taken off afterwards.
    size_t puts_before = Puts().size();
    int64_t before = Now();

    auto [code, err] = ManageStartupInfo(kInactive, c.minutes);

    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_EQ(Puts().size() - puts_before, c.sent ? 1u : 0u) << c.name;
    StartupInfoState stored = StoredState();
    if (c.sent) {
      EXPECT_GE(stored.LastStartupSubmit, before) << c.name;
      EXPECT_EQ(stored.IP, CurrentIPFingerprint()) << c.name;
      // The software list is empty, so its fingerprint is the hash of the empty text, which
      // differs from the empty fingerprint of a new state.
      EXPECT_EQ(stored.Software, GetMD5Hash("")) << c.name;
    } else {
      // A skipped pass must leave the stored time alone; moving it forward would put off the next
      // submission each time.
      EXPECT_EQ(stored.LastStartupSubmit, stored_time) << c.name;
      EXPECT_EQ(stored.IP, ip) << c.name;
    }
    EXPECT_EQ(NewMessages().back(), c.sent ? "Submitting startup info " : "Skipping submit startup info ") << c.name;
  }
}

TEST_F(ScheduleTest, SubmissionIsAPutOfTheInventoryWithSortedAddresses) {
  fs::create_directories(StartupStateDir());
  // A time of 0 lies in 1970, far more than 1440 minutes back, so the submission is due without
  // any changed fingerprint.
  WriteStartupState(R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})");
  auto [code, err] = ManageStartupInfo(records::AgentState{"m/1 x", false, "", "beta"}, 1440);
  ASSERT_FALSE(err) << err.text();
  std::vector<json> puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["path"], "/agent/agent/m%2F1%20x/startupinfo/linux/");
  EXPECT_EQ(puts[0]["client_cert_verified"], false);
  json body = json::parse(puts[0]["body"].get<std::string>());
  json machine = body["machine_info"];
  EXPECT_EQ(machine["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(machine["manufacturer"], "QEMU");
  EXPECT_EQ(machine["softwares"], json::array());
  auto [ips, ips_err] = GetLocalAddresses();
  std::vector<std::string> sent, sorted;
  for (const json& ip : machine["ips"]) sent.push_back(ip["ip"]);
  for (const IP& ip : ips) sorted.push_back(ip.Ip);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sent, sorted);
}

TEST_F(ScheduleTest, AnswersFrom200To300AreAcceptedAndOthersFailWithTheStateWritten) {
  struct Case {
    int status;
    int64_t code;
  };
  // A 199 never becomes an answer: the client waits for a final status after it.
  for (const Case& c : {Case{200, 0}, Case{300, 0}, Case{301, 7}, Case{404, 7}, Case{500, 7}, Case{199, 7}}) {
    Answer(c.status, "  refused\n");
    fs::create_directories(StartupStateDir());
    // Put back in each round, because a submission stamps the state even when it is refused, and
    // the next case would then not be due.
    WriteStartupState(R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})");
    auto [code, err] = ManageStartupInfo(kInactive, 1440);
    EXPECT_EQ(code, c.code) << c.status;
    // The submission is on record before it is attempted.
    EXPECT_EQ(StoredState().IP, CurrentIPFingerprint()) << c.status;
    EXPECT_EQ(static_cast<bool>(err), c.code != 0) << c.status << err.text();
    // For 199 no final answer arrives, so there is no refusal text or body dump to compare.
    if (c.code == 0 || c.status == 199) continue;
    EXPECT_TRUE(err.text().starts_with("Received a not valid return code from startupinfo service: refused - body: "
                                       "libs.StartupInfo{MachineInfo:libs.MachineInfo{Uptime:\""))
        << err.text();
    std::vector<std::string> messages = NewMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("Submitted error startupinfo body: libs.StartupInfo{")) << messages.back();
    std::string dump = messages.back().substr(std::string("Submitted error startupinfo body: ").size());
    // The log holds the whole dump and the error its first 200 characters, so the expected error
    // is built from the log line.
    EXPECT_EQ(err.text(), "Received a not valid return code from startupinfo service: refused - body: " + dump.substr(0, 200));
  }
}

TEST_F(ScheduleTest, ALongAnswerIsTrimmedAndCutInTheFailure) {
  // The 1000 characters are trimmed of the blanks and line breaks around them and then cut to 200.
  // Cutting first would leave fewer than 200 of them.
  Answer(503, "\n  " + std::string(1000, 'x') + "  \n");
  fs::create_directories(StartupStateDir());
  WriteStartupState(R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})");
  auto [code, err] = ManageStartupInfo(kInactive, 0);
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(err.text().starts_with("Received a not valid return code from startupinfo service: " + std::string(200, 'x') +
                                     " - body: libs.StartupInfo{"))
      << err.text();
}

TEST_F(ScheduleTest, EnabledMachineSendsOverMutualTLS) {
  std::string etc = root_.Join("/opt/tovakagent/etc/");
  fs::create_directories(etc);
  backend_.server.MakeMachineCert(etc + "agent.pem", etc + "agent.key", {.with_chain = true});
  fs::create_directories(StartupStateDir());
  WriteStartupState(R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})");
  auto [code, err] = ManageStartupInfo(kEnabled, 1440);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(code, 0);
  std::vector<json> puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["client_cert_verified"], true);
  // The name comes from the test certificate and differs from the state's id m-1.
  EXPECT_EQ(puts[0]["client_cert_cn"], "12345");

  // Without its certificate an enabled machine does not fall back to the plain client.
  fs::remove(etc + "agent.key");
  // Makes the submission due again; the state stamped by the pass above would lead to a skip, and
  // the missing key would not be tried.
  WriteStartupState(R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})");
  auto [no_cert_code, no_cert] = ManageStartupInfo(kEnabled, 1440);
  EXPECT_EQ(no_cert_code, 7);
  EXPECT_TRUE(no_cert);
  // Still the one PUT from the first pass: the failure must not lead to a request without a
  // certificate.
  EXPECT_EQ(Puts().size(), 1u);
}

TEST_F(ScheduleTest, FailuresBeforeSendingHaveTheirOwnCodes) {
  // A state file that does not parse is left as it is, pass after pass.
  fs::create_directories(StartupStateDir());
  WriteStartupState("{not json");
  // The second pass shows that the first neither repaired nor replaced the broken file, which
  // would have let it go on.
  for (int pass = 0; pass < 2; ++pass) {
    auto [code, err] = ManageStartupInfo(kInactive, 0);
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(testing::ReadAll(StartupStatePath()), "{not json");

  // Collection fails: nothing is sent and the state stays.
  WriteStartupState(R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})");
  SetToolVariable("FAKE_DMIDECODE_STDERR", "warning");
  auto [collect_code, collect_err] = ManageStartupInfo(kInactive, 0);
  EXPECT_EQ(collect_code, 6);
  EXPECT_EQ(collect_err.text(), "error Linux OS discovery returned a not empty stdout");
  // The stored time is still 0, so collection comes before the state is stamped, and a failed
  // collection leaves the submission due.
  EXPECT_EQ(StoredState().LastStartupSubmit, 0);
  EXPECT_TRUE(Puts().empty());

  // The state directory cannot be made.
  fs::remove_all(root_.Join("/opt/tovakagent/etc"));
  // A regular file where the parent directory belongs makes mkdir fail, and the pass ends with
  // code 4 before any state is read.
  testing::WriteAll(root_.Join("/opt/tovakagent/etc"), "a file in the way");
  auto [dir_code, dir_err] = ManageStartupInfo(kInactive, 0);
  EXPECT_EQ(dir_code, 4);
  EXPECT_TRUE(dir_err.text().starts_with("mkdir ")) << dir_err.text();
}

}  // namespace
}  // namespace tovak::inventory
