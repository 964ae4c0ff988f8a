/*
 * Runs whole update passes against a test server and compares the result with the requests made,
 * the files left on disk and the agent's log. A case sets the installed program, publishes routes,
 * calls UpdateSelf, then reads the returned UpdateCheck and mostly asks UpdatePending whether a
 * download waits for the installer. The first fixture serves a bare checksum and program; the
 * second installs a signing key and adds a signed statement and a compressed copy. The request
 * history, the log and the update record outlive one pass, so the tests take baselines, drain what
 * is new, or remove the record between cases.
 */
#include "update/update_self.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/md5.h"
#include "os/file_md5.h"
#include "support/process.h"
#include "support/signing_keys.h"
#include "unit/update/fresh_root_fixture.h"
#include "update/update_record.h"

namespace tovak::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadAll;
using testing::WriteAll;

// The two texts differ in content and length (22 and 33 bytes), so a read back shows which program
// a file holds, and a declared length of 5 bytes is too short for the published one.
constexpr char kInstalled[] = "the installed program\n";
constexpr char kPublished[] = "the newest program, a bit longer\n";

class UpdateSelfTest : public testing::FreshRootTest {
 protected:
  // The base SetUp runs first, and the URL override needs the server's address, so it is built
  // here and not in the member's initializer.
  void SetUp() override {
    FreshRootTest::SetUp();
    update_url_.emplace("TOVAK_TEST_UPDATE_URL", backend_.server.url());
    WriteAll(backend_.server.dir() + "/published.bin", kPublished);
  }

  // Serves a checksum file and the published program for a channel.
  void Serve(const std::string& channel, const json& checksum_route) {
    // The caller supplies only the answer for the checksum; method and path are filled in here.
    // Both routes answer HEAD as well as GET because a pass asks for the head of a file before its
    // body.
    std::string base = "/linux/tovakagent/" + channel + "/tovakagent-updater.bin";
    json md5 = checksum_route;
    md5["method"] = {"HEAD", "GET"};
    md5["path"] = base + ".md5";
    backend_.server.SetRoutes(
        json::array({md5, {{"method", {"HEAD", "GET"}}, {"path", base}, {"body_file", "published.bin"}}}));
  }

  // Returns the server's whole history as "METHOD path", oldest first. Callers that want one pass
  // note the size beforehand and skip that many entries.
  std::vector<std::string> RequestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : backend_.server.Requests())
      paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return paths;
  }

  // Declared before update_url_, so the override is destroyed first and never outlives the server
  // it points to.
  backend::TrustedBackend backend_;
  std::optional<os::ScopedTestSeam> update_url_;
};

// Takes each character as unsigned char because std::toupper is undefined for negative values
// other than EOF.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A program is downloaded exactly when the published MD5 and the installed one differ as strings.
// A checksum without an MD5 key counts as an empty string, and so does an absent program: with
// both absent the two are equal and nothing is fetched.
TEST_F(UpdateSelfTest, ChecksumTable) {
  WriteAll(ProgramPath(), kInstalled);
  // Hashing the file through the os helper gives the same value the pass should report. A size
  // other than 32 would make the table below meaningless, hence the ASSERT.
  const std::string local = os::HashFileMD5(ProgramPath()).value;
  ASSERT_EQ(local.size(), 32u);
  struct Case {
    std::string name;
    json checksum_route;
    bool program_installed;
    // Whether the program is fetched, which also decides the expected file, flag, request count
    // and log line below.
    bool downloads;
  } cases[] = {
      {"equal", {{"body_json", {{"FileName", "tovakagent-updater.bin"}, {"MD5", local}}}}, true, false},
      {"different", {{"body_json", {{"MD5", "0123456789abcdef0123456789abcdef"}}}}, true, true},
      {"upper-case digits never match", {{"body_json", {{"md5", Upper(local)}}}}, true, true},
      {"no MD5 key", {{"body_json", {{"FileName", "x"}}}}, true, true},
      {"no MD5 key and no program", {{"body_json", json::object()}}, false, false},
      {"no program", {{"body_json", {{"MD5", local}}}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a download, which would make the existence check below pass
    // for the wrong reason.
    fs::remove(NewProgramPath());
    if (c.program_installed) {
      WriteAll(ProgramPath(), kInstalled);
    } else {
      fs::remove(ProgramPath());
    }
    Serve("beta", c.checksum_route);
    // The server's history spans the cases, so the count is compared as a difference.
    size_t sent = backend_.server.Requests().size();

    UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});

    EXPECT_FALSE(check.error) << check.error.text();
    // The checksum file is kept on disk as it was served, also when it names no MD5 or leads to no
    // download.
    EXPECT_EQ(ReadAll(ChecksumPath()), json(c.checksum_route["body_json"]).dump());
    EXPECT_EQ(fs::exists(NewProgramPath()), c.downloads);
    EXPECT_EQ(check.downloaded, c.downloads);
    EXPECT_EQ(check.program_md5, c.program_installed ? local : "");
    // The key is matched without regard to case.
    std::string named;
    // Works out the expected sum from the route itself: the key may be "MD5" or "md5", but the
    // value is taken unchanged. That is why the upper-case case downloads although its digits mean
    // the same number.
    for (const auto& [key, value] : c.checksum_route["body_json"].items()) {
      if (Upper(key) == "MD5") named = value.get<std::string>();
    }
    EXPECT_EQ(check.published_md5, named);
    EXPECT_EQ(UpdatePending(check), c.downloads);
    if (c.downloads) {
      EXPECT_EQ(ReadAll(NewProgramPath()), kPublished);
    }
    if (c.program_installed) {
      EXPECT_EQ(ReadAll(ProgramPath()), kInstalled);
    }
    // Two requests are the HEAD and GET of the checksum; a download adds the HEAD and GET of the
    // program, making four.
    EXPECT_EQ(backend_.server.Requests().size() - sent, c.downloads ? 4u : 2u);
    EXPECT_EQ(NewLogMessages(),
              c.downloads ? std::vector<std::string>{"Found new agent version!!"} : std::vector<std::string>{});
  }
}

// A download waits for the installer only while the channel still names a
// program other than the installed one, and nothing refused or waiting.
TEST_F(UpdateSelfTest, PendingOnlyForADownloadTheChannelStillPublishes) {
  // No pass runs in this test: the UpdateCheck values are built by hand, so UpdatePending is
  // judged on them and on the presence of the downloaded file alone.
  const std::string installed(32, 'a');
  const std::string published(32, 'b');
  struct Case {
    std::string name;
    bool download_there;
    // Fields left out stay at their defaults. An empty published_md5, as after a timeout or with
    // no check at all, does not withdraw a download that is there; only a published sum equal to
    // the installed one does.
    UpdateCheck check;
    bool pending;
  } cases[] = {
      {"downloaded", true, {.program_md5 = installed, .published_md5 = published, .downloaded = true}, true},
      {"a download of an earlier pass", true, {.program_md5 = installed, .published_md5 = published}, true},
      {"withdrawn: the channel names the installed program again", true,
       {.program_md5 = installed, .published_md5 = installed}, false},
      {"no checksum read", true, {.error = base::Error("timeout"), .program_md5 = installed}, true},
      {"never checked", true, {}, true},
      {"no download", false, {.program_md5 = installed, .published_md5 = published}, false},
      {"refused", true, {.program_md5 = installed, .published_md5 = published, .refused = "-version failed"}, false},
      {"waiting for its share", true, {.program_md5 = installed, .published_md5 = published, .waiting = "97%"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file so that download_there alone decides whether one exists.
    fs::remove(NewProgramPath());
    if (c.download_there) WriteAll(NewProgramPath(), kPublished);
    EXPECT_EQ(UpdatePending(c.check), c.pending);
  }
}

// An empty channel in the agent's state means beta; the named channels go into the path unchanged.
// The checksum and the program must both come from the same channel.
TEST_F(UpdateSelfTest, ChannelChoosesBothURLs) {
  for (const auto& [state_channel, url_channel] :
       {std::pair<std::string, std::string>{"quality", "quality"}, {"production", "production"}, {"", "beta"}}) {
    // No program is installed here, so this sum always differs and each pass goes on to the
    // program. The download left by the previous channel does not stop the next one.
    Serve(url_channel, {{"body_json", {{"MD5", "ffffffffffffffffffffffffffffffff"}}}});
    size_t sent = backend_.server.Requests().size();
    EXPECT_FALSE(UpdateSelf(records::AgentState{"m-1", true, "", state_channel}).error);
    auto paths = RequestedPaths();
    std::string base = "/linux/tovakagent/" + url_channel + "/tovakagent-updater.bin";
    // Compares only the requests after the baseline, and their order too: the checksum is read
    // completely before the program is asked for.
    EXPECT_EQ(
        std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(sent), paths.end()),
        (std::vector<std::string>{"HEAD " + base + ".md5", "GET " + base + ".md5", "HEAD " + base, "GET " + base}));
  }
}

// Covers a failure at each stage: reading the checksum, finding it, and fetching the program. Each
// one must come back in check.error, with no download left and the installed program untouched.
TEST_F(UpdateSelfTest, FailuresStopTheCheck) {
  WriteAll(ProgramPath(), kInstalled);
  std::string checksum_url = backend_.server.url() + "/linux/tovakagent/beta/tovakagent-updater.bin.md5";
  std::string program_url = backend_.server.url() + "/linux/tovakagent/beta/tovakagent-updater.bin";
  struct Case {
    std::string name;
    json routes;
    // Compared as the full error text. For the body that is not JSON it is taken from the parser
    // itself, so its wording is not repeated here. The HEAD and GET failures begin with a
    // different case, "Not-2xx" and "not-2xx".
    std::string failure;
  } cases[] = {
      {"checksum file not JSON",
       json::array({{{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body", "<html>moved</html>"}}}),
       base::json::Parse("<html>moved</html>").error.text()},
      {"checksum file missing", json::array(),
       "Not-2xx response during HEAD request to " + checksum_url + ": 404 Not Found"},
      {"program missing",
       json::array({{{"method", {"HEAD", "GET"}}, {"path_regex", ".*\\.md5"}, {"body_json", {{"MD5", "0"}}}},
                    {{"method", "HEAD"}, {"path_regex", ".*\\.bin"}},
                    {{"method", "GET"}, {"path_regex", ".*\\.bin"}, {"status", 503}}}),
       "not-2xx response during GET request to " + program_url + ": 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the routes of the previous case. In the last case the published MD5 is "0", which
    // no 32-digit sum can equal, so the pass reaches the program, whose HEAD succeeds and whose
    // GET answers 503.
    backend_.server.SetRoutes(c.routes);
    UpdateCheck check = UpdateSelf(records::AgentState{"m-1", true, "", "beta"});
    const base::Error& err = check.error;
    EXPECT_TRUE(err);
    EXPECT_FALSE(check.downloaded);
    EXPECT_EQ(err.text(), c.failure);
    EXPECT_FALSE(fs::exists(NewProgramPath()));
    EXPECT_EQ(ReadAll(ProgramPath()), kInstalled);
  }
}

// The pass with a signing key installed: the statement and its signature
// are fetched and checked first, and the program (or its compressed copy)
// only for a release this machine is to take.
class SignedUpdateSelfTest : public UpdateSelfTest {
 protected:
  // Installing the public key is what turns the signed checks on, and key_ signs what Publish
  // writes. The installed program differs from the published one, so the checksum step asks for a
  // download.
  void SetUp() override {
    UpdateSelfTest::SetUp();
    WriteAll(ProgramPath(), kInstalled);
    WriteAll(SigningKeyPath(), key_.public_pem());
    WriteAll(Dir() + "/published.bin.gz", testing::Gzipped(kPublished));
  }

  std::string Dir() const { return backend_.server.dir(); }

  // Publishes the statement (its fields after the three required ones) and
  // its signature by signer, and serves every file of the channel (the .gz
  // with gz_status).
  void Publish(const std::string& extra, const testing::SigningKey& signer, int64_t release = 7,
               int gz_status = 200) {
    // The JSON is put together as text, so extra must be empty or start with a comma. With
    // ,"Rollout":97 the line ends in the SHA256 field followed by "Rollout":97 and the closing
    // brace.
    WriteAll(Dir() + "/published.release", R"({"Channel":"beta","Release":)" + std::to_string(release) +
                                               R"(,"SHA256":")" + base::SHA256Hex(kPublished) + "\"" + extra + "}\n");
    // Signs the statement file as it stands on disk, so it has to be written first; changing it
    // afterwards would break the signature.
    WriteAll(Dir() + "/published.sig", signer.SignatureFileFor(Dir() + "/published.release"));
    std::string base = "/linux/tovakagent/beta/tovakagent-updater.bin";
    json both = {"HEAD", "GET"};
    // The checksum is computed from kPublished, so it agrees with the statement's SHA256 about
    // which program is published.
    backend_.server.SetRoutes(json::array({
        {{"method", both}, {"path", base + ".md5"}, {"body_json", {{"MD5", base::MD5Hex(kPublished)}}}},
        {{"method", both}, {"path", base + ".release"}, {"body_file", "published.release"}},
        {{"method", both}, {"path", base + ".sig"}, {"body_file", "published.sig"}},
        {{"method", both}, {"path", base + ".gz"}, {"body_file", "published.bin.gz"}, {"status", gz_status}},
        {{"method", both}, {"path", base}, {"body_file", "published.bin"}},
    }));
  }

  // Describes the compressed copy now on disk. To state one copy and serve another, write the
  // stated one, call Publish with these fields, and only then overwrite the file.
  std::string GzipFields() const {
    std::string gz = ReadAll(Dir() + "/published.bin.gz");
    return R"(,"GzipSize":)" + std::to_string(gz.size()) + R"(,"GzipSHA256":")" + base::SHA256Hex(gz) + "\"";
  }

  // The paths (".md5", "", ".gz", ...) requested since the last call, method first.
  std::vector<std::string> NewRequests() {
    auto all = RequestedPaths();
    std::vector<std::string> fresh;
    // Starts at the first request not yet returned. A call whose result is dropped therefore
    // serves to skip the backlog before a pass.
    for (size_t i = seen_; i < all.size(); ++i) {
      // The 22 is the length of "tovakagent-updater.bin". A request for the checksum becomes "GET
      // .md5", and one for the program itself becomes "GET " with the trailing space kept.
      fresh.push_back(all[i].substr(0, all[i].find(' ')) + " " +
                      all[i].substr(all[i].find("tovakagent-updater.bin") + 22));
    }
    seen_ = all.size();
    return fresh;
  }

  testing::SigningKey key_;
  // How many entries of the server's history NewRequests has already handed out.
  size_t seen_ = 0;
};

// The request lists are the main evidence: a refused or waiting release must end after the six
// requests for the checksum, statement and signature, with neither program nor compressed copy
// touched.
TEST_F(SignedUpdateSelfTest, ProgramIsFetchedOnlyAfterItsStatementAndSignatureAreChecked) {
  const std::vector<std::string> checked = {"HEAD .md5", "GET .md5", "HEAD .release", "GET .release", "HEAD .sig",
                                            "GET .sig"};
  // Appends the requests of a download to the common six, so each case spells out only what
  // follows the checks.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = checked;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // A valid key pair, but not the one whose public half is installed, so its signatures are well
  // formed and still must not verify.
  testing::SigningKey other;
  // m-1's bucket for release 7 is 97 (release_statement_test pins it).
  struct Case {
    std::string name;
    // Added to the statement before signing. A machine takes part when its bucket is below the
    // rollout share: bucket 97 is left out at 97 and let in at 98.
    std::string extra;
    const testing::SigningKey* signer;
    std::vector<std::string> requests;
    std::string says;  // the one line; empty: "Found new agent version!!"
    std::string note_refused;
    std::string note_waiting;
  } cases[] = {
      {"verified", "", &key_, with({"HEAD ", "GET "}), "", "", ""},
      {"signed by another key", "", &other, checked,
       "Not downloading the published program (MD5 " + base::MD5Hex(kPublished) +
           "): signature does not verify with the signing key",
       "signature does not verify with the signing key", ""},
      {"rollout share below the machine's bucket", R"(,"Rollout":97)", &key_, checked,
       "Not downloading the published program (MD5 " + base::MD5Hex(kPublished) +
           "): release 7 is rolled out to 97% of the channel's machines, not yet to this one",
       "", "release 7 is rolled out to 97% of the channel's machines, not yet to this one"},
      {"rollout share just above it", R"(,"Rollout":98)", &key_, with({"HEAD ", "GET "}), "", "", ""},
      {"compressed copy", GzipFields(), &key_, with({"HEAD .gz", "GET .gz"}), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(NewProgramPath());
    Publish(c.extra, *c.signer);
    // Drops the requests and log lines of earlier cases, so that the comparisons after the pass
    // see this one alone.
    NewRequests();
    NewLogMessages();

    UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});

    // A bad signature or a rollout not yet reached is a decision and not a failure: it is reported
    // in refused or waiting, and error stays empty.
    EXPECT_FALSE(check.error) << check.error.text();
    EXPECT_EQ(check.downloaded, c.says.empty());
    EXPECT_EQ(NewRequests(), c.requests);
    auto logged = NewLogMessages();
    if (c.says.empty()) {
      EXPECT_EQ(logged, std::vector<std::string>{"Found new agent version!!"});
      EXPECT_EQ(ReadAll(NewProgramPath()), kPublished);
    } else {
      EXPECT_FALSE(fs::exists(NewProgramPath()));
      size_t said = 0;
      // Counts over the whole log, which works because each case that says something has its own
      // text. The count must be one, so a repeated line fails as well.
      for (const std::string& line : root_.AgentLogLines()) said += json::parse(line)["msg"] == c.says ? 1 : 0;
      EXPECT_EQ(said, 1u) << c.says;
    }
    EXPECT_EQ(check.refused, c.note_refused);
    EXPECT_EQ(check.waiting, c.note_waiting);
    EXPECT_EQ(UpdatePending(check), c.says.empty());
  }
}

// A compressed copy that is not the stated one leaves no download, and the
// program is not fetched instead: the next pass tries again.
TEST_F(SignedUpdateSelfTest, ACompressedCopyThatIsNotTheStatedOneLeavesNoDownload) {
  const std::string gz = ReadAll(Dir() + "/published.bin.gz");
  std::string corrupt = gz;
  // Flips four bits in the middle and keeps the length. The size check therefore passes and the
  // damage shows only when the copy is inflated.
  corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
  struct Case {
    std::string name;
    std::string served;
    std::string failure;
  } cases[] = {
      {"corrupt", corrupt, "the compressed copy: zlib: "},
      {"larger than stated", gz + "0123", "declares " + std::to_string(gz.size() + 4) + " bytes, more than the "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good copy goes back first because GzipFields reads this file for the statement. The
    // second write then makes the server send something the signed statement does not describe.
    WriteAll(Dir() + "/published.bin.gz", gz);
    Publish(GzipFields(), key_);
    WriteAll(Dir() + "/published.bin.gz", c.served);
    // The refusal record is not removed between these two cases. The first refusal still lets the
    // second case ask for the copy, as the test after this one shows.
    WriteAll(NewProgramPath(), "an earlier download");
    NewRequests();

    UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});
    const base::Error& err = check.error;

    EXPECT_NE(err.text().find(c.failure), std::string::npos) << err.text();
    EXPECT_FALSE(check.downloaded);
    auto requests = NewRequests();
    // The strings are compared whole, so "GET .gz" does not count as a request for the program.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET "), 0) << "the program is not fetched instead";
    // Accepts either outcome for the older file, removed or left as it was. What fails is a file
    // holding anything else, such as part of the bad copy.
    EXPECT_FALSE(fs::exists(NewProgramPath()) && ReadAll(NewProgramPath()) != "an earlier download")
        << "nothing of the copy is kept";
  }
}

// A compressed copy that is not the stated one is remembered like a damaged
// download: fetched again at the next pass, and while it is held back the
// program itself is downloaded instead. A re-signed statement naming
// another copy is judged afresh; a failure of the network is no refusal.
TEST_F(SignedUpdateSelfTest, ARefusedCompressedCopyIsFetchedAgainAFewTimesThenTheProgramItself) {
  const std::string gz = ReadAll(Dir() + "/published.bin.gz");
  std::string corrupt = gz;
  corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
  // The same program compressed again (another time in its header): another copy.
  std::string recompressed = gz;
  // Byte 4 of a gzip file is the lowest byte of the header's time stamp, which the checksum of the
  // data does not cover. The copy still inflates to the same program but has another SHA-256.
  recompressed[4] = static_cast<char>(recompressed[4] ^ 0x01);
  // A sound gzip file whose own size and hash match the statement. Only the hash of the inflated
  // bytes can show that it holds the wrong program.
  const std::string other_program = testing::Gzipped("another program\n");
  const std::vector<std::string> copy = {"GET .gz"};
  const std::vector<std::string> program = {"GET "};
  // One call of UpdateSelf within a case. The passes of a case share the update record, so their
  // order matters: what an earlier pass refused decides what a later one fetches.
  struct Pass {
    std::string stated;  // the copy the statement names (signed again when it changes)
    std::string served;  // what the endpoint serves as the .gz; empty: 503
    std::vector<std::string> gets;  // of the copy and the program
    std::string failure;            // part of the check's failure; empty: downloaded
    std::string warning;            // part of the pass's warning about the copy; empty: none
  };
  // The two endings follow the count of refusals. After the first, the next pass tries the copy
  // again; after the second, it downloads the program itself.
  const std::string again = "; remembered: the next pass fetches the copy again";
  const std::string instead = "; remembered: the next pass downloads the program itself";
  struct Case {
    std::string name;
    std::vector<Pass> passes;
  } cases[] = {
      {"corrupt once, then healed",
       {{gz, corrupt, copy, "the compressed copy: zlib: ", ""}, {gz, gz, copy, "", ""}}},
      {"corrupt at every pass",
       {{gz, corrupt, copy, again, ""},
        {gz, corrupt, copy, instead, ""},
        {gz, corrupt, program, "", "its download was refused 2 times (the compressed copy: zlib: "},
        {gz, corrupt, program, "", "); fetched again from "}}},
      {"a copy of another program",
       {{other_program, other_program, copy, "the compressed copy inflates to SHA-256 " +
                                                  base::SHA256Hex("another program\n") + ", not the stated program's",
         ""},
        {other_program, other_program, copy, instead, ""},
        {other_program, other_program, program, "", "its download was refused 2 times"}}},
      {"a copy larger than stated",
       {{gz, gz + "0123", {}, "this file may have; not fetched" + again, ""}}},
      {"the publisher fixes the copy",
       {{gz, corrupt, copy, again, ""}, {gz, corrupt, copy, instead, ""}, {recompressed, recompressed, copy, "", ""}}},
      {"the network fails, the copy is not refused",
       {{gz, "", {}, "503 Service Unavailable", ""}, {gz, "", {}, "503 Service Unavailable", ""},
        {gz, "", {}, "503 Service Unavailable", ""}, {gz, gz, copy, "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no remembered refusals; several of them state the same copy, and its
    // count would carry over.
    fs::remove(UpdateRecordPath());
    int n = 0;
    for (const Pass& pass : c.passes) {
      SCOPED_TRACE("pass " + std::to_string(++n));
      fs::remove(NewProgramPath());
      WriteAll(Dir() + "/published.bin.gz", pass.stated);
      // The statement is signed over the stated copy before the served bytes replace it. With an
      // empty served, the file stays as stated and the .gz answers 503.
      Publish(GzipFields(), key_, 7, pass.served.empty() ? 503 : 200);
      if (!pass.served.empty()) WriteAll(Dir() + "/published.bin.gz", pass.served);
      NewRequests();
      const size_t logged_before = root_.AgentLogLines().size();

      UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});

      auto requests = NewRequests();
      std::vector<std::string> gets;
      for (const std::string& r : requests) {
        // Leaves out the HEAD requests. A copy that is too large or answers 503 is given up at its
        // HEAD, so those passes expect an empty list.
        if (r == "GET .gz" || r == "GET ") gets.push_back(r);
      }
      EXPECT_EQ(gets, pass.gets);
      EXPECT_EQ(check.downloaded, pass.failure.empty());
      if (pass.failure.empty()) {
        EXPECT_FALSE(check.error) << check.error.text();
        EXPECT_EQ(ReadAll(NewProgramPath()), kPublished);
      } else {
        EXPECT_NE(check.error.text().find(pass.failure), std::string::npos) << check.error.text();
        EXPECT_FALSE(fs::exists(NewProgramPath()));
      }
      // The program is not refused: a download that arrived waits for the installer.
      EXPECT_EQ(check.refused, "");
      EXPECT_EQ(check.waiting, "");
      EXPECT_EQ(UpdatePending(check), pass.failure.empty());
      size_t warned = 0;
      const auto logged = root_.AgentLogLines();
      for (size_t i = logged_before; i < logged.size(); ++i) {
        auto entry = json::parse(logged[i]);
        const std::string line = entry["msg"];
        // rfind with position 0 tests for a prefix. The hash in it is that of the stated copy,
        // since refusals are kept for what the statement names and not for the bytes received.
        if (line.rfind("Not downloading the compressed copy (SHA-256 " + base::SHA256Hex(pass.stated) + "): ", 0) ==
            0) {
          ++warned;
          EXPECT_EQ(entry["level"], "warning");
          EXPECT_NE(line.find(pass.warning), std::string::npos) << line;
          EXPECT_NE(line.find("; downloading the program itself"), std::string::npos) << line;
        }
      }
      // One warning appears just in the passes that hold the copy back. A pass that fetches the
      // copy and refuses it reports through check.error instead.
      EXPECT_EQ(warned, pass.warning.empty() ? 0u : 1u);
    }
    // The program itself is never held back by its copy's refusals.
    UpdateRecord record = LoadUpdateRecord().value;
    // Refusals of the copy are kept apart from those of the program, so the program's MD5 must not
    // count as refused even after two bad copies.
    EXPECT_FALSE(record.IsRefused(base::MD5Hex(kPublished)));
  }
}

// A copy refused four times is not fetched again while the channel
// publishes it: every later pass downloads the program itself.
TEST_F(SignedUpdateSelfTest, ACopyRefusedForGoodLeavesTheProgramItself) {
  Publish(GzipFields(), key_);
  const std::string gz_sha = base::SHA256Hex(ReadAll(Dir() + "/published.bin.gz"));
  UpdateRecord record;
  // Carries the copy's SHA-256 as its last field. It must equal the one in the signed statement,
  // or the recorded refusals would not apply to this pass.
  const PublishedProgram published{base::MD5Hex(kPublished), base::SHA256Hex(kPublished), "", gz_sha};
  for (int i = 0; i < 4; ++i) {
    // Writes four refusals straight into the record instead of running four passes, which after
    // the second would no longer fetch the copy.
    NoteRefusal(&record, published, RefusalKind::kCompressedCopy, "the compressed copy: zlib: bad", 1767323045);
  }
  // Saving returns an error that is true on failure, so false means the record was written. The
  // pass reads it from disk, and without it the copy would simply be fetched.
  ASSERT_FALSE(SaveUpdateRecord(record));
  NewRequests();
  NewLogMessages();

  UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});

  EXPECT_FALSE(check.error) << check.error.text();
  EXPECT_TRUE(check.downloaded);
  EXPECT_EQ(ReadAll(NewProgramPath()), kPublished);
  auto requests = NewRequests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET .gz"), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET "), 1);
  // Unlike the message after two refusals, this one names no time for another try.
  const std::string line = "Not downloading the compressed copy (SHA-256 " + gz_sha +
                           "): its download was refused 4 times (the compressed copy: zlib: bad); not fetched again "
                           "while the channel publishes it; downloading the program itself";
  bool warned = false;
  for (const std::string& l : root_.AgentLogLines()) {
    auto entry = json::parse(l);
    if (entry["msg"] == line) warned = entry["level"] == "warning";
  }
  EXPECT_TRUE(warned) << line;
  EXPECT_TRUE(UpdatePending(check));
}

TEST_F(UpdateSelfTest, ProgramDownloadsAreCappedAtTheInstallersLimit) {
  WriteAll(ProgramPath(), kInstalled);
  const std::string base = "/linux/tovakagent/beta/tovakagent-updater.bin";
  // "0" never equals a real MD5, so the installed program always counts as outdated and both cases
  // go on to the program's HEAD.
  const json md5 = {{"method", {"HEAD", "GET"}}, {"path", base + ".md5"}, {"body_json", {{"MD5", "0"}}}};
  const json get = {{"method", "GET"}, {"path", base}, {"body_file", "published.bin"}};
  struct Case {
    std::string name;
    json head;
    std::string failure;
    // A length over the limit ends the download at the HEAD, with no GET. A length that is too
    // small is noticed only while the body arrives: 33 bytes are sent where 5 were declared.
    size_t gets;
  } cases[] = {
      // A server's wrong length is not remembered: the next case fetches the same program.
      {"body past its head's length", {{"method", "HEAD"}, {"path", base}, {"headers", {{"Content-Length", "5"}}}},
       "the answer sends more than the 5 bytes its HEAD declared; not kept", 1},
      {"head over the limit",
       {{"method", "HEAD"}, {"path", base}, {"headers", {{"Content-Length", std::to_string(kProgramFileLimit + 1)}}}},
       "declares " + std::to_string(kProgramFileLimit + 1) + " bytes, more than the " +
           std::to_string(kProgramFileLimit) + " this file may have; not fetched",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(NewProgramPath(), "an earlier download");
    backend_.server.SetRoutes(json::array({md5, c.head, get}));
    size_t before = RequestedPaths().size();

    UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});
    const base::Error& err = check.error;

    EXPECT_NE(err.text().find(c.failure), std::string::npos) << err.text();
    EXPECT_FALSE(check.downloaded);
    auto paths = RequestedPaths();
    EXPECT_EQ(std::count(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end(), "GET " + base), c.gets);
    // Once a GET has begun, a failed download must leave no file, not even the earlier one. For
    // the pass that stopped at the HEAD nothing is asserted about that file.
    if (c.gets > 0) {
      EXPECT_FALSE(fs::exists(NewProgramPath())) << "no .new left";
    }
  }
  // A program over the limit is remembered: the next pass does not even ask for it.
  size_t before = RequestedPaths().size();
  UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});
  EXPECT_FALSE(check.error);
  auto paths = RequestedPaths();
  EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
            (std::vector<std::string>{"HEAD " + base + ".md5", "GET " + base + ".md5"}));
  EXPECT_NE(check.refused.find("more than the " + std::to_string(kProgramFileLimit)), std::string::npos)
      << check.refused;
}

// What the installer refused here is not fetched again while the channel
// publishes it, and says so at warning level; a damaged download heals.
TEST_F(UpdateSelfTest, RefusedProgramsAreNotFetchedAgain) {
  WriteAll(ProgramPath(), kInstalled);
  const std::string published = base::MD5Hex(kPublished);
  // The ages in the table are counted back from the real clock, because the pass compares the
  // stored times with the current one.
  const int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::string refused_md5;
    // The kind decides how long a refusal holds. One kProgram refusal blocks even after 30 days.
    // For kDamaged, one does not block, two block for an hour (60 seconds ago yes, 3600 no), and
    // four block for good. A kStatement refusal does not hold back the program.
    RefusalKind kind;
    int times;
    int64_t at;
    bool fetched;
    std::string note;  // the summary's refusal: the log line's reason
  } cases[] = {
      {"failing -version", published, RefusalKind::kProgram, 1, now, false, "-version failed: exit status 3"},
      {"failing -version, a month ago", published, RefusalKind::kProgram, 1, now - 86400 * 30, false,
       "-version failed: exit status 3"},
      {"damaged once", published, RefusalKind::kDamaged, 1, now, true, ""},
      {"damaged twice, within the hour", published, RefusalKind::kDamaged, 2, now - 60, false,
       "its download was refused 2 times (its MD5 differs); fetched again from "},
      {"damaged twice, an hour ago", published, RefusalKind::kDamaged, 2, now - 3600, true, ""},
      {"damaged four times", published, RefusalKind::kDamaged, 4, now - 86400 * 30, false,
       "its download was refused 4 times (its MD5 differs); not fetched again while the channel publishes it"},
      {"another publish", std::string(32, 'e'), RefusalKind::kProgram, 1, now, true, ""},
      {"a refused statement", published, RefusalKind::kStatement, 1, now, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(NewProgramPath());
    // A new record for each case; saving it replaces the refusals of the case before.
    UpdateRecord record;
    const std::string why = c.kind == RefusalKind::kDamaged ? "its MD5 differs" : "-version failed: exit status 3";
    // Each call adds one refusal of the same program at the same time, so times becomes the count
    // that the messages quote.
    for (int i = 0; i < c.times; ++i) NoteRefusal(&record, {c.refused_md5, "", "s"}, c.kind, why, c.at);
    ASSERT_FALSE(SaveUpdateRecord(record));
    Serve("beta", {{"body_json", {{"MD5", published}}}});
    size_t before = RequestedPaths().size();

    UpdateCheck check = UpdateSelf(records::AgentState{"m-1", false, "", "beta"});
    EXPECT_FALSE(check.error);

    auto paths = RequestedPaths();
    EXPECT_EQ(paths.size() - before, c.fetched ? 4u : 2u);
    EXPECT_EQ(fs::exists(NewProgramPath()), c.fetched);
    EXPECT_EQ(check.downloaded, c.fetched);
    // Compares only the beginning, because the hourly wait ends in a time that varies. An empty
    // note would match anything here, so the next check makes sure refused is empty too.
    EXPECT_EQ(check.refused.substr(0, c.note.size()), c.note);
    EXPECT_EQ(check.refused.empty(), c.note.empty());
    bool warned = false;
    for (const std::string& line : root_.AgentLogLines()) {
      auto entry = json::parse(line);
      // Builds the expected line from check.refused, so the log must give the same reason in full
      // as the returned summary, including the time left out of the table.
      if (entry["msg"] == "Not downloading the published program (MD5 " + published + "): " + check.refused) {
        warned = entry["level"] == "warning";
      }
    }
    EXPECT_EQ(warned, !c.fetched);
  }
}

}  // namespace
}  // namespace tovak::update
