/*
 * Checks how the backend's configuration JSON is decoded into AgentBackendConf and rendered as one
 * line, and that wrongly typed values are refused.
 */
#include "backend/agent_conf.h"

#include <gtest/gtest.h>

namespace tovak::backend {
namespace {

TEST(AgentConf, DecodesEveryKeyAndRenders) {
  AgentBackendConf conf;
  // The unknown key x at the end must not make the decode fail.
  ASSERT_FALSE(AgentBackendConfReader(&conf).DecodeText(
      R"({"machine_id":"m-1","corvanta_id":12345,"enabled":true,"agent_channel":"production",)"
      R"("submit_startup_minute":1440,"active_modules":[{"name":"hello-world","description":"say hi","config_url":"https://c/1"}],"x":1})"));
  ASSERT_EQ(conf.ActiveModules.size(), 1u);
  EXPECT_EQ(conf.ActiveModules[0].ConfigURL, "https://c/1");
  EXPECT_EQ(Render(conf), "{m-1 12345 true production 1440 [{hello-world say hi https://c/1}]}");
  // Empty strings render as nothing, which leaves the two blanks between false and 0.
  EXPECT_EQ(Render(AgentBackendConf{}), "{ 0 false  0 []}");
}

TEST(AgentConf, WrongTypesFailTheDecode) {
  // Nothing is converted: a fraction, quoted values, an object in place of a list and a number as
  // a name each fail.
  for (const char* body : {R"({"corvanta_id":1.5})", R"({"corvanta_id":"12"})", R"({"enabled":"true"})",
                           R"({"active_modules":{"name":"x"}})", R"({"active_modules":[{"name":1}]})"}) {
    AgentBackendConf conf;
    EXPECT_TRUE(AgentBackendConfReader(&conf).DecodeText(body)) << body;
  }
}

}  // namespace
}  // namespace tovak::backend
