// Fault injection through the real program: one table of scenarios, each an
// outside call broken in one way (testing/faults.py), a file the agent reads
// broken in one way, or a directory it writes made read-only or full. Every
// row ends with the exit status, report line and log entry the failure calls
// for, nothing lost (state and certificates byte-identical or properly
// replaced), no signal, and the pass inside a generous wall bound.
#include <sys/mount.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/machine_certificate.h"
#include "e2e/agent_sandbox.h"
#include "os/file_md5.h"
#include "support/fake_backend.h"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;


constexpr int kWallBoundSeconds = 120;  // the child is killed past this: a hang fails its row
constexpr char kMachine[] = "m-1";
constexpr char kNewProgram[] = "new-program.bin";

// The outside calls, by the scenario that makes them.
enum class Call {
  kEnabledCheck,    // inactive pass
  kCertificate,     // inactive pass: activation
  kConfiguration,   // enabled pass from here on
  kRenewal,
  kModuleConfig,
  kInventory,
  kReport,
  kChecksum,
  kProgram,
  kErrorTracking,   // inactive pass with error tracking on and a failing enabled check
};

bool InactivePass(Call c) { return c == Call::kEnabledCheck || c == Call::kCertificate || c == Call::kErrorTracking; }

// What the row must end with.
enum class Outcome {
  kWorks,               // the pass as without the fault
  kCallFails,           // the targeted call fails, with its own consequence
  kEmptyConfiguration,  // an undecoded configuration: the empty record, the pass goes on
  kStateUnloadable,     // .machine_state cannot be loaded: the pass stops at once
  kCertificateUnusable, // agent.pem cannot be read: the machine disables itself
  kKeyUnusable,         // agent.key cannot be used: no mutual-TLS call goes out
  kLineCode,            // the report line `line` carries `code`
};

// A change to the sandbox before the pass.
enum class FileFault { kNone, kMissing, kEmpty, kUnreadable, kMalformed, kWrongTypes, kSymlink, kReadOnlyDir, kFullDisk };

struct Row {
  std::string name;
  Call call;                 // the call whose scenario runs (and, with a fault, is broken)
  Json fault;                // merged into that call's route; null: the route as it is
  Outcome outcome;
  std::string detail;        // the failure text holds this, where not empty
  FileFault file = FileFault::kNone;
  std::string path;          // host path the file fault applies to
  std::string content;       // content for kMalformed / kWrongTypes
  int code = 0;              // kLineCode
  std::string line = "startup";
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string CallName(Call c) {
  switch (c) {
    case Call::kEnabledCheck: return "enabled_check";
    case Call::kCertificate: return "certificate";
    case Call::kConfiguration: return "configuration";
    case Call::kRenewal: return "renewal";
    case Call::kModuleConfig: return "module_config";
    case Call::kInventory: return "inventory";
    case Call::kReport: return "report";
    case Call::kChecksum: return "checksum";
    case Call::kProgram: return "program";
    case Call::kErrorTracking: return "error_tracking";
  }
  return "";
}

// Which calls decode their answer (as a record, or as the checksum file).
bool Decoded(Call c) { return c != Call::kInventory && c != Call::kReport && c != Call::kProgram && c != Call::kErrorTracking; }

// The outcome of each transport fault for a call, as the hardened agent must end.
std::vector<Row> TransportRows() {
  const std::vector<Call> calls = {Call::kEnabledCheck, Call::kCertificate, Call::kConfiguration, Call::kRenewal,
                                   Call::kModuleConfig, Call::kInventory,   Call::kReport,        Call::kChecksum,
                                   Call::kProgram,      Call::kErrorTracking};
  std::vector<Row> rows;
  for (Call c : calls) {
    const std::string n = CallName(c);
    // Error tracking is silent about its own failures: the pass ends as it would.
    const Outcome fails = c == Call::kErrorTracking ? Outcome::kWorks : Outcome::kCallFails;
    const bool quotes_body = c != Call::kChecksum && c != Call::kProgram && c != Call::kErrorTracking;
    for (const char* f : {"refused", "tls_untrusted", "tls_expired", "tls_wrong_host", "drop_mid_body", "stall",
                          "redirect_plain", "redirect_loop"}) {
      Outcome o = fails;
      // Error tracking follows no redirect: a redirect is its answer.
      rows.push_back({n + "_" + f, c, {{"fault", f}}, o});
    }
    rows.push_back({n + "_trickle", c, {{"fault", "trickle"}}, Outcome::kWorks});
    if (c == Call::kConfiguration || c == Call::kChecksum || c == Call::kProgram) {
      // Never stalls, never ends: the whole-request limit ends an answer held
      // in memory, the minimum average speed a download.
      rows.push_back({n + "_endless_trickle", c, {{"fault", "endless_trickle"}}, fails,
                      c == Call::kConfiguration ? "no complete answer within " : "bytes/s on average over "});
      // An endless redirect body is dropped after its cap and the redirect followed.
      rows.push_back({n + "_redirect_endless_body", c, {{"fault", "redirect_endless_body"}}, Outcome::kWorks});
    }
    // The enabled and certificate endpoints give 404 its own meaning; 403 and 503 are plain refusals.
    for (int status : {403, 503}) {
      rows.push_back({n + "_padded_" + std::to_string(status), c, {{"fault", "padded"}, {"status", status}}, fails,
                      quotes_body ? std::string(": busy-xxxxxxxx") : std::string()});
    }
    // Answers held in memory are bounded; the program is streamed to disk, up to the installer's 256 MiB.
    rows.push_back({n + "_oversized", c, {{"fault", "oversized"}}, c == Call::kProgram ? Outcome::kWorks : fails});
    // Only the backend API's client asks for gzip; the downloads store what comes.
    rows.push_back({n + "_gzip_bomb", c, {{"fault", "gzip_bomb"}},
                    c == Call::kProgram || c == Call::kErrorTracking ? Outcome::kWorks : fails});
    // A body of another media type is not decoded. An undecoded "enabled" answer is refused
    // rather than read as false (it would remove the agent); a configuration goes on empty;
    // an undecoded certificate never replaces one.
    Outcome untyped = Outcome::kWorks;
    if (c == Call::kConfiguration) untyped = Outcome::kEmptyConfiguration;
    if (c == Call::kEnabledCheck || c == Call::kModuleConfig || c == Call::kCertificate || c == Call::kRenewal) {
      untyped = Outcome::kCallFails;
    }
    rows.push_back({n + "_wrong_content_type", c, {{"fault", "wrong_content_type"}}, untyped});
    rows.push_back({n + "_malformed_json", c, {{"fault", "malformed_json"}}, Decoded(c) ? fails : Outcome::kWorks});
  }
  return rows;
}

// JSON with a wrong type in each field of each decoded answer.
std::vector<Row> WrongTypeRows() {
  std::vector<Row> rows;
  auto add = [&](Call c, const std::string& field, const Json& body) {
    rows.push_back({CallName(c) + "_wrong_type_" + field, c, {{"body_json", body}}, Outcome::kCallFails});
  };
  add(Call::kEnabledCheck, "enabled", {{"enabled", "true"}});
  const Json cert = {{"certificate_id", "1"}, {"full_ca_chain", "chain"}, {"certificate", "cert"}, {"ca", "ca"}, {"server", ""}};
  for (const auto& [key, _] : cert.items()) {
    Json body = cert;
    body[key] = 5;
    add(Call::kCertificate, key, body);
    add(Call::kRenewal, key, body);
  }
  const Json module = {{"name", "hello-world"}, {"description", "sample"}, {"config_url", "https://127.0.0.1/m/"}};
  const Json conf = {{"machine_id", kMachine}, {"corvanta_id", 12345}, {"enabled", true}, {"agent_channel", "beta"},
                     {"submit_startup_minute", 0}, {"active_modules", Json::array({module})}};
  const std::map<std::string, Json> wrong = {{"machine_id", 5}, {"corvanta_id", "12345"}, {"enabled", "true"},
                                             {"agent_channel", 1}, {"submit_startup_minute", 1.5},
                                             {"active_modules", Json::object()}};
  for (const auto& [key, value] : wrong) {
    Json body = conf;
    body[key] = value;
    add(Call::kConfiguration, key, body);
  }
  for (const auto& [key, _] : module.items()) {
    Json body = conf;
    body["active_modules"][0][key] = 7;
    add(Call::kConfiguration, "module_" + key, body);
  }
  add(Call::kModuleConfig, "data", {{"data", Json::array({1})}});
  add(Call::kModuleConfig, "message", {{"data", {{"message", 5}}}});
  add(Call::kChecksum, "FileName", {{"FileName", 1}, {"MD5", "0123"}});
  add(Call::kChecksum, "MD5", {{"FileName", "tovakagent-updater.bin"}, {"MD5", 1}});
  rows.push_back({"checksum_empty_body", Call::kChecksum, {{"body", ""}}, Outcome::kCallFails});
  return rows;
}

const char kEtc[] = "/opt/tovakagent/etc/";
const char kStartupState[] = "/opt/tovakagent/etc/startup/.startup_state";
const char kLongAgoStartupState[] = R"({"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""})";
const char kTdAgentConf[] = "/etc/td-agent/td-agent.conf";
// The log forwarder's new collector configuration, and as the backend sends it: zlib, then base64.
const char kTdAgentText[] = "<source>\n  @type tail\n  path /var/log/syslog\n</source>\n";
const char kTdAgentSent[] = "eJyzKc4vLUpOteNSUHAoqSxIVShJzMwBcgoSSzIU9MsSi/Rz8tP1iyuLgRSXjT5MNQD8GBJA";
const char kChecksumFile[] = "/opt/tovakagent/bin/tovakagent-updater.bin.md5";

// Every file the agent reads, broken in each way.
std::vector<Row> FileReadRows() {
  std::vector<Row> rows;
  auto add = [&](const std::string& name, Call scenario, FileFault f, const std::string& path, Outcome o,
                 const std::string& content = "", int code = 0) {
    rows.push_back({name, scenario, nullptr, o, "", f, path, content, code});
  };
  const std::string state = std::string(kEtc) + ".machine_state";
  add("machine_state_missing", Call::kCertificate, FileFault::kMissing, state, Outcome::kStateUnloadable);
  add("machine_state_empty", Call::kCertificate, FileFault::kEmpty, state, Outcome::kStateUnloadable);
  add("machine_state_unreadable", Call::kCertificate, FileFault::kUnreadable, state, Outcome::kStateUnloadable);
  add("machine_state_malformed", Call::kCertificate, FileFault::kMalformed, state, Outcome::kStateUnloadable,
      R"({"MachineID":"m-1","Enabled":fal)");
  add("machine_state_wrong_types", Call::kCertificate, FileFault::kWrongTypes, state, Outcome::kStateUnloadable,
      R"({"MachineID":1,"Enabled":"no"})");
  add("machine_state_symlink", Call::kCertificate, FileFault::kSymlink, state, Outcome::kWorks);

  const std::string pem = std::string(kEtc) + "agent.pem";
  add("agent_pem_missing", Call::kRenewal, FileFault::kMissing, pem, Outcome::kCertificateUnusable);
  add("agent_pem_empty", Call::kRenewal, FileFault::kEmpty, pem, Outcome::kCertificateUnusable);
  add("agent_pem_unreadable", Call::kRenewal, FileFault::kUnreadable, pem, Outcome::kCertificateUnusable);
  add("agent_pem_malformed", Call::kRenewal, FileFault::kMalformed, pem, Outcome::kCertificateUnusable,
      "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  add("agent_pem_wrong_types", Call::kRenewal, FileFault::kWrongTypes, pem, Outcome::kCertificateUnusable,
      "-----BEGIN CERTIFICATE-----\nMAMCAQU=\n-----END CERTIFICATE-----\n");  // DER of an INTEGER, not a certificate
  add("agent_pem_symlink", Call::kRenewal, FileFault::kSymlink, pem, Outcome::kWorks);

  const std::string key = std::string(kEtc) + "agent.key";
  add("agent_key_missing", Call::kRenewal, FileFault::kMissing, key, Outcome::kKeyUnusable);
  add("agent_key_empty", Call::kRenewal, FileFault::kEmpty, key, Outcome::kKeyUnusable);
  add("agent_key_unreadable", Call::kRenewal, FileFault::kUnreadable, key, Outcome::kKeyUnusable);
  add("agent_key_malformed", Call::kRenewal, FileFault::kMalformed, key, Outcome::kKeyUnusable,
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  add("agent_key_wrong_types", Call::kRenewal, FileFault::kWrongTypes, key, Outcome::kKeyUnusable, "");  // the certificate
  add("agent_key_symlink", Call::kRenewal, FileFault::kSymlink, key, Outcome::kWorks);

  // The checksum file is downloaded before it is read: its content faults are the
  // checksum call's rows; here what lies in its place.
  add("checksum_file_unreadable", Call::kChecksum, FileFault::kUnreadable, kChecksumFile, Outcome::kCallFails);
  add("checksum_file_symlink", Call::kChecksum, FileFault::kSymlink, kChecksumFile, Outcome::kWorks);

  add("startup_state_missing", Call::kInventory, FileFault::kMissing, kStartupState, Outcome::kWorks);
  add("startup_state_empty", Call::kInventory, FileFault::kEmpty, kStartupState, Outcome::kLineCode, "", 5);
  add("startup_state_unreadable", Call::kInventory, FileFault::kUnreadable, kStartupState, Outcome::kLineCode, "", 5);
  add("startup_state_malformed", Call::kInventory, FileFault::kMalformed, kStartupState, Outcome::kLineCode,
      R"({"LastStartupSubmit":)", 5);
  add("startup_state_wrong_types", Call::kInventory, FileFault::kWrongTypes, kStartupState, Outcome::kLineCode,
      R"({"LastStartupSubmit":"yesterday"})", 5);
  add("startup_state_symlink", Call::kInventory, FileFault::kSymlink, kStartupState, Outcome::kWorks);

  add("os_release_missing", Call::kInventory, FileFault::kMissing, "/etc/os-release", Outcome::kLineCode, "", 6);
  add("os_release_unreadable", Call::kInventory, FileFault::kUnreadable, "/etc/os-release", Outcome::kLineCode, "", 6);
  add("os_release_symlink", Call::kInventory, FileFault::kSymlink, "/etc/os-release", Outcome::kWorks);

  // The log forwarder digests the installed collector configuration: one it cannot read stops
  // the update (code 1); any other content is replaced by the new one.
  auto td = [&](const std::string& name, FileFault f, int code, const std::string& content = "") {
    rows.push_back({"td_agent_conf_" + name, Call::kModuleConfig, nullptr, Outcome::kLineCode, "", f, kTdAgentConf,
                    content, code, "marvolin-agent"});
  };
  td("missing", FileFault::kMissing, 1);
  td("unreadable", FileFault::kUnreadable, 1);
  td("empty", FileFault::kEmpty, 0);
  td("malformed", FileFault::kMalformed, 0, "<source\n  @type \x01\xff\n");
  td("symlink", FileFault::kSymlink, 0);
  return rows;
}

// Every directory the agent writes in, read-only and full.
std::vector<Row> FileWriteRows() {
  std::vector<Row> rows;
  for (FileFault f : {FileFault::kReadOnlyDir, FileFault::kFullDisk}) {
    const std::string kind = f == FileFault::kReadOnlyDir ? "_read_only" : "_full";
    rows.push_back({"etc_activation" + kind, Call::kCertificate, nullptr, Outcome::kCallFails, "", f, kEtc});
    rows.push_back({"etc_renewal" + kind, Call::kRenewal, nullptr, Outcome::kCallFails, "", f, kEtc});
    rows.push_back({"bin_update" + kind, Call::kChecksum, nullptr, Outcome::kCallFails, "", f, "/opt/tovakagent/bin/"});
    rows.push_back({"startup_state" + kind, Call::kInventory, nullptr, Outcome::kLineCode, "", f,
                    "/opt/tovakagent/etc/startup/", "", 4});
  }
  return rows;
}

std::vector<Row> AllRows() {
  std::vector<Row> rows = TransportRows();
  for (auto more : {WrongTypeRows(), FileReadRows(), FileWriteRows()}) rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

// A tmpfs mounted over a sandbox directory, holding what the directory held.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, bool read_only) : dir_(dir) {
    keep_.emplace();
    fs::copy(dir, keep_->path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(keep_->path())) {
      if (e.is_regular_file()) bytes += e.file_size();
    }
    // Room for what is there, in whole pages, and a little more that the filler takes.
    std::string options = "size=" + std::to_string(bytes + 256 * 1024) + ",mode=0755";
    if (::mount("tovak-fault", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
    mounted_ = true;
    fs::copy(keep_->path(), dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (read_only) {
      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
      return;
    }
    // Fill what is left, block by block, then any last bytes.
    std::FILE* filler = std::fopen((dir + "/.filler").c_str(), "w");
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {}
    std::clearerr(filler);
    while (std::fputc('f', filler) != EOF && std::fflush(filler) == 0) {}
    std::fclose(filler);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  std::optional<TempDir> keep_;
  bool mounted_ = false;
};

class FaultInjection : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    backend_ = new FakeBackend();
    // A "new program" the update check finds, small enough to trickle.
    WriteAll(backend_->dir() + "/" + kNewProgram, std::string(3000, 'P'));
    ports_ = Json::parse(ReadAll(backend_->dir() + "/faults/ports.json"));
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  std::string Etc(const std::string& name) const { return box_.Host(std::string(kEtc) + name); }
  std::string Dsn(int port) const {
    return "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port) + "/1";
  }

  // Error-tracking rows whose DSN names the refusing port or a bad-certificate listener.
  static bool DsnPointsAway(const Row& row) {
    std::string f = row.fault.is_object() ? row.fault.value("fault", "") : "";
    return f == "refused" || f.starts_with("tls_");
  }

  void Prepare(const Row& row) {
    box_.env["TOVAK_TEST_BACKEND_URL"] = backend_->url();
    box_.env["TOVAK_TEST_UPDATE_URL"] = backend_->url();
    box_.env["SSL_CERT_FILE"] = backend_->ca_file();
    box_.env["PATH"] = SourceDir() + "/testing/fake_tools:" + box_.env["PATH"];
    // Short stall limits, so three stalled attempts stay well inside the wall bound.
    // Short whole-request limits and speed windows for the endless trickles too.
    if (row.fault.is_object() && (row.fault.value("fault", "") == "stall" || row.fault.value("fault", "") == "endless_trickle")) {
      box_.env["TOVAK_TEST_TIME_SCALE"] = "0.02";
    }
    WriteAll(box_.Host("/etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    inactive_ = InactivePass(row.call);
    MachineCertOptions cert;
    cert.with_chain = true;
    if (inactive_) {
      // A key on the machine; its certificate is issued at activation.
      backend_->MakeMachineCert(Etc("issued.pem"), Etc("agent.key"), cert);
      fs::remove(Etc("issued.pem"));
      box_.WriteState(R"({"MachineID":"m-1","Enabled":false,"Name":"web01","UpdateChannel":"beta"})");
    } else {
      cert.not_before = std::to_string(-100 * 86400);  // past half its life: renewal is due
      backend_->MakeMachineCert(Etc("agent.pem"), Etc("agent.key"), cert);
      WriteAll(Etc("agent.ca"), "the chain activation stored\n");
      box_.WriteState(R"({"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"})");
      // Submitted long ago: the inventory is due in this pass.
      fs::create_directories(fs::path(box_.Host(kStartupState)).parent_path());
      WriteAll(box_.Host(kStartupState), kLongAgoStartupState);
    }
    if (row.call == Call::kErrorTracking) {
      box_.env["TOVAK_TEST_ENVIRONMENT"] = "BETA";
      // The DSN itself points at the refusing port or a bad-certificate listener.
      int port = backend_->port();
      if (DsnPointsAway(row)) {
        std::string f = row.fault.value("fault", "");
        port = ports_[f == "refused" ? f : f.substr(4)];
      }
      box_.env["TOVAK_TEST_SENTRY_DSN"] = Dsn(port);
    }
    if (row.path == kTdAgentConf) {
      fs::create_directories(box_.Host("/etc/td-agent"));
      WriteAll(box_.Host(kTdAgentConf), "<match **>\n  @type null\n</match>\n");
      for (const char* tool : {"FAKE_TD_AGENT_CALLS", "FAKE_SYSTEMCTL_CALLS", "FAKE_KILLALL_CALLS"}) {
        box_.env[tool] = box_.Host("/calls");
      }
      // Real command limits: the fake tools are shell scripts on a busy machine.
      box_.env["TOVAK_TEST_TIME_SCALE"] = "1";
      fs::create_directories(box_.Host("/tmp"));
    }
    backend_->SetRoutes(Routes(row));
    requests_before_ = backend_->Requests().size();
    connections_before_ = Connections().size();
  }

  // The routes of the row's scenario, the targeted one broken as the row says.
  Json Routes(const Row& row) const {
    std::map<Call, Json> rules;
    Json extra = Json::array();
    // An enabled pass finds a new program; an inactive one finds its own.
    const std::string md5 =
        os::HashFileMD5(inactive_ ? box_.ProgramPath() : backend_->dir() + "/" + kNewProgram).value;
    rules[Call::kChecksum] = {{"method", {"HEAD", "GET"}},
                              {"path", "/linux/tovakagent/beta/tovakagent-updater.bin.md5"},
                              {"body_json", {{"FileName", "tovakagent-updater.bin"}, {"MD5", md5}}}};
    rules[Call::kProgram] = {{"method", {"HEAD", "GET"}},
                             {"path", "/linux/tovakagent/beta/tovakagent-updater.bin"},
                             {"body_file", kNewProgram}};
    if (row.call == Call::kErrorTracking) {
      rules[Call::kEnabledCheck] = {{"path", "/agent/agent/m-1/enabled/"}, {"status", 500}, {"body", "down"}};
    } else {
      rules[Call::kEnabledCheck] = {{"path", "/agent/agent/m-1/enabled/"}, {"body_json", {{"enabled", true}}}};
    }
    rules[Call::kCertificate] = {{"path", "/agent/agent/m-1/certs/latest/"},
                                 {"action", "issue_cert"},
                                 {"key_file", Etc("agent.key")}};
    rules[Call::kRenewal] = {{"path", "/agent/agent/cert_renew/"}, {"action", "issue_cert"}, {"require_client_cert", true}};
    Json module = {{"name", "hello-world"}, {"description", "sample"}, {"config_url", backend_->url() + "/modules/hello-world/"}};
    rules[Call::kConfiguration] = {{"path", "/agent/agent/conf/"},
                                   {"require_client_cert", true},
                                   {"body_json",
                                    {{"machine_id", kMachine}, {"corvanta_id", 12345}, {"enabled", true},
                                     {"agent_channel", "beta"}, {"submit_startup_minute", 0},
                                     {"active_modules", Json::array({module})}}}};
    rules[Call::kModuleConfig] = {{"path", "/modules/hello-world/"},
                                  {"require_client_cert", true},
                                  {"body_json", {{"data", {{"message", "hello"}}}}}};
    if (row.path == kTdAgentConf) {
      Json forwarder = {{"name", "marvolin-agent"}, {"description", "logs"},
                        {"config_url", backend_->url() + "/modules/marvolin-agent/"}};
      rules[Call::kConfiguration]["body_json"]["active_modules"].push_back(forwarder);
      // Not an outside call of its own: served beside the routes of the table.
      extra.push_back({{"path", "/modules/marvolin-agent/"},
                       {"require_client_cert", true},
                       {"body_json", {{"data", {{"tdagentconf", kTdAgentSent}}}}}});
    }
    rules[Call::kInventory] = {{"method", "PUT"}, {"path", "/agent/agent/m-1/startupinfo/linux/"}, {"body_json", Json::object()}};
    rules[Call::kReport] = {{"method", "POST"}, {"path", "/agent/agent/m-1/log/"}, {"body_json", Json::object()}};
    rules[Call::kErrorTracking] = {{"method", "POST"}, {"path_prefix", "/api/"}, {"body_json", {{"id", "0"}}}};

    if (row.fault.is_object()) {
      Json& target = rules[row.call];
      if (row.fault.contains("body_json") || row.fault.contains("body")) {
        target.erase("action");
        target.erase("body_json");
      }
      target.update(row.fault);
    }
    Json routes = Json::array();
    for (auto& [_, rule] : rules) routes.push_back(rule);
    for (auto& rule : extra) routes.push_back(rule);
    return routes;
  }

  std::vector<Json> Connections() const {
    std::vector<Json> out;
    std::string text;
    if (fs::exists(backend_->dir() + "/faults/connections.jsonl")) text = ReadAll(backend_->dir() + "/faults/connections.jsonl");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::vector<nlohmann::json> RequestsSince() const {
    auto all = backend_->Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(requests_before_, all.size())), all.end()};
  }

  // The last execution report of this row's pass, or an empty object.
  Json Report() const {
    Json report = Json::object();
    for (const auto& r : RequestsSince()) {
      if (r["method"] == "POST" && r["path"] == "/agent/agent/m-1/log/" && r.contains("body")) {
        report = Json::parse(r["body"].get<std::string>(), nullptr, false);
      }
    }
    return report;
  }

  // The report's line for submodule, or an empty object.
  Json Line(const std::string& submodule) const {
    Json report = Report();
    if (!report.is_object() || !report["submodules"].is_array()) return Json::object();
    for (const auto& line : report["submodules"]) {
      if (line.is_object() && line.value("submodule", "") == submodule) return line;
    }
    return Json::object();
  }

  std::vector<std::string> LogMessages() const {
    if (!fs::exists(box_.LogPath())) return {};
    return Messages(box_.LogLines());
  }

  // The first log message that starts with prefix, or "".
  std::string Logged(const std::string& prefix) const {
    for (const auto& m : LogMessages()) {
      if (m.starts_with(prefix)) return m;
    }
    return "";
  }

  // Sets up the row's file fault; skips the row where it cannot be made.
  void BreakFile(const Row& row) {
    const std::string target = box_.Host(row.path);
    outside_ = box_.Host("/elsewhere/" + fs::path(row.path).filename().string());
    switch (row.file) {
      case FileFault::kNone: return;
      case FileFault::kMissing: fs::remove(target); return;
      case FileFault::kEmpty: WriteAll(target, ""); return;
      case FileFault::kUnreadable:
        // Root reads any mode: a directory in the file's place cannot be read as one.
        fs::remove(target);
        fs::create_directories(target);
        WriteAll(target + "/inside", "kept");
        return;
      case FileFault::kMalformed:
      case FileFault::kWrongTypes:
        WriteAll(target, row.content.empty() ? ReadAll(Etc("agent.pem")) : row.content);
        return;
      case FileFault::kSymlink: {
        fs::create_directories(fs::path(outside_).parent_path());
        if (fs::exists(target)) {
          fs::copy_file(target, outside_);
        } else {
          WriteAll(outside_, ReadAll(backend_->dir() + "/" + kNewProgram));
        }
        outside_before_ = ReadAll(outside_);
        fs::create_directories(fs::path(target).parent_path());
        fs::remove(target);
        fs::create_symlink(outside_, target);
        return;
      }
      case FileFault::kReadOnlyDir:
      case FileFault::kFullDisk: {
        if (::geteuid() != 0) {
          GTEST_SKIP() << "mounting a small tmpfs needs root; run as root for the read-only and full-disk rows";
        }
        fs::create_directories(target);
        // As on a machine that has run before: the module log directories made at start-up are there.
        if (row.path == kEtc) {
          for (const char* dir : {"MarvolIN-Agent", "nsclient", "startup"}) fs::create_directories(target + dir);
        }
        disk_ = std::make_unique<SmallDisk>(target, row.file == FileFault::kReadOnlyDir);
        if (!disk_->mounted()) {
          GTEST_SKIP() << "cannot mount a tmpfs here (no CAP_SYS_ADMIN?)";
        }
        return;
      }
    }
  }

  void ExpectCallFailed(const Row& row, int status) const;

  static FakeBackend* backend_;
  static Json ports_;
  AgentSandbox box_;
  bool inactive_ = false;
  size_t requests_before_ = 0;
  size_t connections_before_ = 0;
  std::string outside_, outside_before_;
  std::unique_ptr<SmallDisk> disk_;
};

FakeBackend* FaultInjection::backend_ = nullptr;
Json FaultInjection::ports_;

// The consequences of the targeted call failing, as the pass must show them.
void FaultInjection::ExpectCallFailed(const Row& row, int status) const {
  auto expect_text = [&](const std::string& text, const std::string& prefix) {
    EXPECT_TRUE(text.starts_with(prefix)) << "expected \"" << prefix << "...\", got \"" << text << "\"";
    if (!row.detail.empty()) {
      EXPECT_NE(text.find(row.detail), std::string::npos) << text;
    }
  };
  switch (row.call) {
    case Call::kEnabledCheck:
      EXPECT_EQ(status, 0);
      expect_text(Logged("Error checking if machine is enabled: "), "Error checking if machine is enabled: ");
      break;
    case Call::kCertificate: {
      EXPECT_EQ(status, 0);
      std::string failure = Logged("Error while checking for agent activation: ");
      expect_text(failure, "Error while checking for agent activation: ");
      EXPECT_NE(Logged("Machine is not yet activated"), "");
      EXPECT_FALSE(nlohmann::json::parse(box_.ReadState())["Enabled"].get<bool>());
      break;
    }
    case Call::kChecksum:
    case Call::kProgram:
      EXPECT_EQ(status, 0);
      expect_text(Logged("Error updating self: "), "Error updating self: ");
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 4);
      expect_text(Line("tovakagent-core").value("err_message", ""), "Update self error: ");
      break;
    case Call::kRenewal:
      EXPECT_EQ(status, 0);
      expect_text(Logged("Error while renewing certificates: "), "Error while renewing certificates: ");
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 5);
      expect_text(Line("tovakagent-core").value("err_message", ""), "Renew certificate error: ");
      break;
    case Call::kConfiguration:
      EXPECT_EQ(status, 1);
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 6);
      expect_text(Line("tovakagent-core").value("err_message", ""), "Panic while getting agent conf: ");
      EXPECT_EQ(Report().value("submodules", Json::array()).size(), 1u);
      break;
    case Call::kModuleConfig:
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 0);
      EXPECT_NE(Line("hello-world").value("exit_code", 0), 0);
      EXPECT_NE(Line("hello-world").value("err_message", ""), "");
      if (!row.detail.empty()) {
        EXPECT_NE(Line("hello-world").value("err_message", "").find(row.detail), std::string::npos);
      }
      break;
    case Call::kInventory:
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Line("startup").value("exit_code", -1), 7);
      expect_text(Line("startup").value("err_message", ""), "");
      EXPECT_NE(Line("startup").value("err_message", ""), "");
      break;
    case Call::kReport:
      EXPECT_EQ(status, 1);
      expect_text(Logged("Error submitting execution logs"), "Error submitting execution logs");
      break;
    case Call::kErrorTracking:
      break;
  }
}

TEST_P(FaultInjection, EndsAsPrescribedAndLosesNothing) {
  const Row& row = GetParam();
  Prepare(row);
  BreakFile(row);
  if (IsSkipped()) return;
  const std::string pem_before = fs::is_regular_file(Etc("agent.pem")) ? ReadAll(Etc("agent.pem")) : "";
  const std::string key_before = fs::is_regular_file(Etc("agent.key")) ? ReadAll(Etc("agent.key")) : "";
  const std::string ca_before = fs::is_regular_file(Etc("agent.ca")) ? ReadAll(Etc("agent.ca")) : "";
  const bool state_file = fs::is_regular_file(Etc(".machine_state"));
  const std::string state_before = state_file ? box_.ReadState() : "";

  std::vector<std::string> argv{box_.ProgramPath()};
  ProcessResult r = RunProcess(argv, box_.env, "", kWallBoundSeconds);
  disk_.reset();

  // Nothing crashed, nothing hung (the harness kills a child past the bound: status 137).
  ASSERT_LT(r.status, 128) << "ended by signal " << r.status - 128 << "\n" << r.err;

  // Never a plain-HTTP connection, and not a byte of a request over a connection whose server did not verify.
  auto connections = Connections();
  for (size_t i = connections_before_; i < connections.size(); ++i) {
    const Json& c = connections[i];
    EXPECT_TRUE(c["listener"] != "plain" && c["request"] == "") << "connection used: " << c.dump();
  }

  // Nothing lost: the key is never touched; certificates and state are as they were or properly replaced.
  if (!key_before.empty()) {
    EXPECT_EQ(ReadAll(Etc("agent.key")), key_before);
  }
  if (!outside_before_.empty()) {
    EXPECT_EQ(ReadAll(outside_), outside_before_) << "written through a symbolic link";
  }

  switch (row.outcome) {
    case Outcome::kWorks:
      EXPECT_EQ(r.status, 0) << r.err;
      if (row.call == Call::kErrorTracking && !DsnPointsAway(row)) {
        // The error was reported: the fault did meet the error-tracking call.
        auto sent = RequestsSince();
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& q) {
          return q["path"].template get<std::string>().starts_with("/api/");
        }));
      }
      if (inactive_) {
        EXPECT_NE(Logged("Machine activated!!!"), "");
        EXPECT_TRUE(nlohmann::json::parse(ReadAll(Etc(".machine_state")))["Enabled"].get<bool>());
        EXPECT_FALSE(backend::ParseMachineCertificate(ReadAll(Etc("agent.pem"))).error) << ReadAll(Etc("agent.pem"));
        EXPECT_EQ(ReadAll(Etc("agent.pem")).find(ReadAll(Etc("agent.ca"))) != std::string::npos, true);
      } else {
        EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 0) << Report().dump();
        EXPECT_EQ(Line("hello-world").value("exit_code", -1), 0) << Report().dump();
        EXPECT_EQ(Line("startup").value("exit_code", -1), 0) << Report().dump();
        // Renewed: the former certificate kept beside the new one.
        EXPECT_EQ(ReadAll(Etc("agent.pem.old")), pem_before);
        EXPECT_FALSE(backend::ParseMachineCertificate(ReadAll(Etc("agent.pem"))).error);
        EXPECT_EQ(ReadAll(Etc("agent.ca")), ca_before);
        EXPECT_TRUE(fs::exists(box_.Host("/opt/tovakagent/bin/tovakagent-updater.bin.new")));
      }
      break;
    case Outcome::kCallFails:
      ExpectCallFailed(row, r.status);
      if (row.call == Call::kRenewal && !pem_before.empty()) {
        EXPECT_EQ(ReadAll(Etc("agent.pem")), pem_before) << "certificate replaced by a failed renewal";
      }
      if (row.call == Call::kCertificate) {
        EXPECT_FALSE(fs::exists(Etc("agent.pem")) && ReadAll(Etc("agent.pem")) != pem_before) << "activation wrote agent.pem";
        EXPECT_EQ(box_.ReadState(), state_before);
      }
      break;
    case Outcome::kEmptyConfiguration:
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(Logged("Machine is enabled: false"), "");
      EXPECT_EQ(nlohmann::json::parse(box_.ReadState())["UpdateChannel"], "");
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 0);
      break;
    case Outcome::kStateUnloadable:
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("Panic loading current machine state: "), std::string::npos) << r.err;
      EXPECT_NE(Logged("Panic loading current machine state: "), "");
      EXPECT_TRUE(RequestsSince().empty());
      if (state_file && row.outcome != Outcome::kStateUnloadable) {
        EXPECT_EQ(box_.ReadState(), state_before);
      }
      if (row.file == FileFault::kUnreadable) {
        EXPECT_EQ(ReadAll(Etc(".machine_state/inside")), "kept");
      }
      break;
    case Outcome::kCertificateUnusable:
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(Logged("Error checking the certificate renew state: "), "");
      EXPECT_NE(Logged("Machine disabled!!! Certificate read error"), "");
      EXPECT_FALSE(nlohmann::json::parse(box_.ReadState())["Enabled"].get<bool>());
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 6);
      break;
    case Outcome::kKeyUnusable:
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(Logged("Error while renewing certificates: "), "");
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 6);
      EXPECT_EQ(ReadAll(Etc("agent.pem")), pem_before);
      EXPECT_TRUE(nlohmann::json::parse(box_.ReadState())["Enabled"].get<bool>());
      for (const auto& req : RequestsSince()) {
        EXPECT_FALSE(req["path"] == "/agent/agent/conf/" || req["path"] == "/agent/agent/cert_renew/") << req.dump();
      }
      break;
    case Outcome::kLineCode:
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Line(row.line).value("exit_code", -1), row.code) << Report().dump();
      EXPECT_EQ(Line(row.line).value("err_message", "").empty(), row.code == 0) << Report().dump();
      EXPECT_EQ(Line("tovakagent-core").value("exit_code", -1), 0);
      if (row.path == kTdAgentConf && row.code == 0) {
        EXPECT_EQ(ReadAll(box_.Host(kTdAgentConf)), kTdAgentText);
      }
      break;
  }
  if (HasFailure()) {
    std::string log;
    for (const auto& m : LogMessages()) log += "  " + m.substr(0, 300) + "\n";
    ADD_FAILURE() << "status " << r.status << ", log:\n" << log << "stderr: " << r.err.substr(0, 2000);
  }
  // The state file, where one was there to begin with, still loads.
  if (state_file && row.outcome != Outcome::kStateUnloadable) {
    EXPECT_TRUE(nlohmann::json::accept(box_.ReadState())) << box_.ReadState();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultInjection, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& param) { return param.param.name; });

}  // namespace
}  // namespace tovak::testing
