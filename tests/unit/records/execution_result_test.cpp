/*
 * Pins the exact text of one sample report in its JSON, plain and source-like forms, and what the
 * JSON shows when a message is cut inside a character.
 */
#include "records/execution_result.h"

#include "base/text.h"

#include <gtest/gtest.h>

namespace tovak::records {
namespace {

ExecutionResult Sample() {
  return ExecutionResult{"u-1", "m-1", "1.15.5-beta.1",
                         {{"tovakagent-core", 12, 0, "I", ""}, {"startup", 3, 7, "I", "bad \"x\"\n<&>"}}};
}

TEST(ExecutionReport, JsonBodyKeepsEveryKeyInOrder) {
  EXPECT_EQ(base::json::Encode(ToJSON(Sample())),
            R"({"uuid":"u-1","machine":"m-1","agent_version":"1.15.5-beta.1","submodules":[)"
            R"({"submodule":"tovakagent-core","duration":12,"exit_code":0,"type":"I","err_message":""},)"
            R"({"submodule":"startup","duration":3,"exit_code":7,"type":"I","err_message":"bad \"x\"\n\u003c\u0026\u003e"}]})");
}

TEST(ExecutionReport, PlainRendering) {
  ExecutionResult r = Sample();
  r.Submodules[1].ErrMessage = "oops";
  // Nothing is quoted here, so the empty message of the first line leaves just the space after the
  // I.
  EXPECT_EQ(Render(r), "{u-1 m-1 1.15.5-beta.1 [{tovakagent-core 12 0 I } {startup 3 7 I oops}]}");
}

TEST(ExecutionReport, SourceLikeRendering) {
  EXPECT_EQ(RenderSource(Sample()),
            R"(libs.ExecutionResult{UUID:"u-1", Machine:"m-1", AgentVersion:"1.15.5-beta.1", )"
            R"(Submodules:[]libs.SubmoduleResult{libs.SubmoduleResult{Submodule:"tovakagent-core", Duration:12, ExitCode:0, Type:"I", ErrMessage:""}, )"
            R"(libs.SubmoduleResult{Submodule:"startup", Duration:3, ExitCode:7, Type:"I", ErrMessage:"bad \"x\"\n<&>"}}})");
}

TEST(ExecutionReport, CutMessageEndsInReplacementCharacter) {
  std::string message = std::string(509, 'a') + "\xC3\xA9" + "tail";  // é straddles byte 510
  // The cut keeps 509 letters and, as byte 510, the first half of é, 0xC3. Alone that is no
  // character, so the JSON ends in U+FFFD and "tail" is gone.
  SubmoduleResult line{"startup", 0, 1, "I", base::CutBytes(message, kReportTextLimit)};
  std::string json = base::json::Encode(ToJSON(line));
  EXPECT_NE(json.find(std::string(509, 'a') + "\xEF\xBF\xBD\""), std::string::npos);
}

}  // namespace
}  // namespace tovak::records
