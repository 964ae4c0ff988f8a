/*
 * Tests how the backend's JSON configuration becomes an AgentBackendConf and what ParseAgentConf
 * does with its channel. The first tests run AgentBackendConfReader on literal text and check
 * fields, rendering and type errors. The last one gives ParseAgentConf a known state and a
 * configuration under a FreshRoot, then compares the returned state, the error and the machine
 * state file on disk.
 */
#include "backend/agent_conf.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "machine/machine_state.h"
#include "support/fresh_root.h"
#include "support/temp_dir.h"

namespace tovak::backend {
namespace {

TEST(AgentConf, DecodesEveryKeyAndRenders) {
  AgentBackendConf conf;
  // The input also holds a key "x" that matches none of the checked fields, and the decode must
  // still succeed.
  ASSERT_FALSE(AgentBackendConfReader(&conf).DecodeText(
      R"({"machine_id":"m-1","corvanta_id":12345,"enabled":true,"agent_channel":"production",)"
      R"("submit_startup_minute":1440,"active_modules":[{"name":"hello-world","description":"say hi","config_url":"https://c/1"}],"x":1})"));
  ASSERT_EQ(conf.ActiveModules.size(), 1u);
  EXPECT_EQ(conf.ActiveModules[0].ConfigURL, "https://c/1");
  EXPECT_EQ(Render(conf), "{m-1 12345 true production 1440 [{hello-world say hi https://c/1}]}");
  // Empty strings still keep their separating spaces, which is why two spaces stand between false
  // and 0.
  EXPECT_EQ(Render(AgentBackendConf{}), "{ 0 false  0 []}");
}

TEST(AgentConf, WrongTypesFailTheDecode) {
  for (const char* body : {R"({"corvanta_id":1.5})", R"({"corvanta_id":"12"})", R"({"enabled":"true"})",
                           R"({"active_modules":{"name":"x"}})", R"({"active_modules":[{"name":1}]})"}) {
    AgentBackendConf conf;
    EXPECT_TRUE(AgentBackendConfReader(&conf).DecodeText(body)) << body;
  }
}

// The configuration's channel is stored for the next passes, once and only
// when it changed; the result is the state the file then holds, and a failed
// write leaves the file as it was.
TEST(AgentConf, ParseStoresAChangedChannelAndReturnsTheStoredState) {
  testing::FreshRoot root;
  const std::string etc = root.Join("/opt/tovakagent/etc");
  const std::string path = etc + "/.machine_state";
  const records::AgentState state{"m-1", true, "web01", "beta"};
  struct Case {
    std::string name;
    std::string channel;
    bool etc_there;
    bool fails;
    records::AgentState stored;
    bool written;
  } cases[] = {
      {"same channel", "beta", true, false, state, false},
      {"new channel", "production", true, false, {"m-1", true, "web01", "production"}, true},
      {"no place to store it", "production", false, true, state, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without the directory makes path exist afterwards only if this pass wrote it. In
    // the last case the directory stays missing, which is what makes the commit fail.
    std::filesystem::remove_all(etc);
    if (c.etc_there) std::filesystem::create_directories(etc);
    AgentBackendConf conf;
    conf.AgentChannel = c.channel;
    auto [stored, err] = ParseAgentConf(state, conf);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.text();
    if (c.fails) {
      EXPECT_TRUE(err.text().starts_with("Error committing new conf machine state: ")) << err.text();
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(std::filesystem::exists(path), c.written);
    if (c.written) {
      EXPECT_EQ(machine::LoadState().value, c.stored);
    }
  }
}

}  // namespace
}  // namespace tovak::backend
