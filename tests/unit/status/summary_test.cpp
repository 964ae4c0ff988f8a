#include "status/summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/status/status_samples.h"

namespace tovak::status {
namespace {

TEST(LastPassSummary, EncodesEveryKeyInItsOrder) {
  EXPECT_EQ(EncodeSummary(EnabledPass()),
            R"({"machine_id":"m-1","enabled":true,"execution_uuid":"6f1c2a9e-8b3d-4e5f-9a0b-1c2d3e4f5a6b",)"
            R"("start":"2026-01-02T03:04:05Z","end":"2026-01-02T03:04:07Z","duration_ms":2345,"exit_status":0,)"
            R"("completed":true,"ended":"exit","last_successful_pass":"2026-01-02T03:04:07Z",)"
            R"("report":{"sent":true,"accepted":true,"core_code":0,"core_error":"",)"
            R"("lines":[{"name":"startup","type":"I","exit_code":0,"failed":false,"error":"","duration_ms":12,)"
            R"("run_at":"2026-01-02T03:04:07Z"},)"
            R"({"name":"hello-world","type":"I","exit_code":4,"failed":true,)"
            R"("error":"fetch \u003cfailed\u003e \u0026 \"gone\"","duration_ms":340,"run_at":"2026-01-02T03:04:07Z"},)"
            R"({"name":"winrm","type":"U","exit_code":0,"failed":false,"error":"","duration_ms":0,)"
            R"("run_at":"2026-01-02T03:04:07Z"}]},)"
            R"("certificate_not_after":"2026-01-03T03:04:05Z","inventory_last_submitted":"2026-01-02T03:03:05Z",)"
            R"("program":{"version":"1.15.5-beta.1","md5":"0123456789abcdef0123456789abcdef","channel":"beta",)"
            R"("libraries":{"openssl":"3.0.15","libcurl":"7.88.1","nghttp2":"1.52.0","zlib":"1.2.13",)"
            R"("glibc":"2.36-9+deb12u14","libstdcxx":"12.2.0-14+deb12u1"}},)"
            R"("update":{"pending":false,"refused":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":"",)"
            R"("rollback":{"from":{"version":"","md5":""},"to":{"version":"","md5":""},"why":""}},)"
            R"("release":{"signed":false,"installed":0,"signed_by":"","key_set":0,"waiting":false,"channel_release":0}})");
  // Unknown facts are empty texts, never left out.
  EXPECT_EQ(EncodeSummary(PassSummary{}),
            R"({"machine_id":"","enabled":false,"execution_uuid":"","start":"","end":"","duration_ms":0,"exit_status":0,)"
            R"("completed":true,"ended":"exit","last_successful_pass":"",)"
            R"("report":{"sent":false,"accepted":false,"core_code":0,"core_error":"","lines":[]},)"
            R"("certificate_not_after":"","inventory_last_submitted":"",)"
            R"("program":{"version":"","md5":"","channel":"","libraries":{"openssl":"","libcurl":"","nghttp2":"","zlib":"",)"
            R"("glibc":"","libstdcxx":""}},)"
            R"("update":{"pending":false,"refused":""},)"
            R"("installer":{"installs":0,"rollbacks":0,"last_install":"","last_rollback":"",)"
            R"("rollback":{"from":{"version":"","md5":""},"to":{"version":"","md5":""},"why":""}},)"
            R"("release":{"signed":false,"installed":0,"signed_by":"","key_set":0,"waiting":false,"channel_release":0}})");
}

// A line failed by its error text or by its module's own success code.
TEST(LastPassSummary, LineFailedByErrorTextOrTheModulesSuccessCode) {
  struct Case {
    ModuleLine line;
    bool failed;
  };
  const Case cases[] = {
      {{"system-monitor", "I", 1, ""}, false},  // its success
      {{"system-monitor", "I", 0, ""}, true},
      {{"system-monitor", "I", 5, "Error retrieving config from dovelund: 404"}, true},
      {{"system-monitor", "U", 0, ""}, false},
      {{"system-monitor", "U", 1, ""}, true},
      {{"hello-world", "I", 0, ""}, false},
      {{"hello-world", "I", 4, "no answer"}, true},
      {{"marvolin-agent", "I", 1, ""}, true},
      {{"startup", "I", 0, "inventory refused"}, true},  // an error text fails whatever the code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.name + " " + c.line.type + " " + std::to_string(c.line.exit_code));
    EXPECT_EQ(LineFailed(c.line), c.failed);
  }
}

TEST(LastPassSummary, DecodesWhatItEncodesAndRejectsBadTimes) {
  PassSummary s = EnabledPass();
  s.update_pending = true;
  s.installer = {3, 1, kStart - 100, kStart - 50, "its MD5 differs", {"2.1", "e1", "2.0", "f0", "killed SEGV"}};
  s.ended = "killed KILL";
  s.exit_status = -1;
  s.release = {true, 12, "0123456789abcdef", 3, true, 4};
  auto [decoded, err] = DecodeSummary(EncodeSummary(s));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(decoded, s);
  // A summary written before the newer keys reads as a completed pass.
  auto [older, older_err] = DecodeSummary(R"({"exit_status":1,"report":{"lines":[{"name":"pmd","exit_code":2}]}})");
  ASSERT_FALSE(older_err) << older_err.text();
  EXPECT_TRUE(older.Completed());
  EXPECT_EQ(older.lines, (std::vector<ModuleLine>{{"pmd", "", 2, "", 0, 0}}));

  for (const char* bad : {R"({"start":"yesterday"})", R"({"end":12})", R"({"report":{"lines":[{"exit_code":"x"}]}})",
                          R"({"report":{"lines":[{"run_at":"now"}]}})", R"({"program":{"libraries":[]}})",
                          R"({"installer":{"rollback":{"from":{"md5":1}}}})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeSummary(bad).error);
  }
}

}  // namespace
}  // namespace tovak::status
