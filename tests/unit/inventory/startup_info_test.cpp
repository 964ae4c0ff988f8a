/*
 * Pins the two text forms of the startup inventory: the JSON that is submitted, and the
 * source-like dump used in error texts and logs. Both are compared as exact strings, so a change
 * in key order, escaping or the writing of empty values shows up here. Sample supplies the same
 * filled record to both forms.
 */
#include "inventory/startup_info.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tovak::inventory {
namespace {

// Serial, domain and the software list stay unset on purpose, so the expected texts also show how
// empty values are written.
StartupInfo Sample() {
  StartupInfo info;
  MachineInfo& m = info.MachineInfo;
  m.Uptime = "2024-05-06T07:08:09+02:00";
  m.LastSeen = "2024-05-08T10:00:00+02:00";
  m.Manufacturer = "QEMU";
  m.Model = "Standard PC <i440FX>";
  m.OS = "Debian GNU/Linux";
  m.OSVersion = "12";
  m.IPS = {{"10.0.0.5", "255.255.255.0", "eth0", 1500, "52:54:00:12:34:56", {"up", "broadcast", "running"}}};
  m.AgentVersion = "1.15.5-beta.1";
  return info;
}

TEST(StartupInfo, JSONHasEveryKeyInOrder) {
  EXPECT_EQ(base::json::Encode(ToJSON(Sample())),
            R"({"machine_info":{"uptime":"2024-05-06T07:08:09+02:00","last_seen":"2024-05-08T10:00:00+02:00",)"
            R"("serial_number":"","manufacturer":"QEMU","model":"Standard PC \u003ci440FX\u003e","os":"Debian GNU/Linux",)"
            R"("os_version":"12","domain":"","softwares":[],"ips":[{"ip":"10.0.0.5","subnet_mask":"255.255.255.0",)"
            R"("name":"eth0","mtu":1500,"mac":"52:54:00:12:34:56","interface_flags":["up","broadcast","running"]}],)"
            R"("agent_version":"1.15.5-beta.1"}})");
  // Without addresses the list is still an array.
  std::string empty = base::json::Encode(ToJSON(StartupInfo{}));
  EXPECT_NE(empty.find(R"("softwares":[],"ips":[],)"), std::string::npos) << empty;
}

TEST(StartupInfo, SoftwareWritesAbsentOptionalsAsNull) {
  // The vendor has no value and must appear as null, with its key kept; the install date has one
  // and is written as a plain string.
  Software s{"bash", "amd64", "5.2", std::nullopt, "2024-01-01", 123};
  EXPECT_EQ(base::json::Encode(ToJSON(s)),
            R"({"name":"bash","architecture":"amd64","version":"5.2","vendor":null,"install_date":"2024-01-01","estimated_size":123})");
}

TEST(StartupInfo, DebugDumpIsSourceLike) {
  // Unlike the JSON, the dump leaves angle brackets as they are and prints an empty list as its
  // type followed by {}.
  EXPECT_EQ(RenderSource(Sample()),
            R"(libs.StartupInfo{MachineInfo:libs.MachineInfo{Uptime:"2024-05-06T07:08:09+02:00", )"
            R"(LastSeen:"2024-05-08T10:00:00+02:00", Serial:"", Manufacturer:"QEMU", Model:"Standard PC <i440FX>", )"
            R"(OS:"Debian GNU/Linux", OSVersion:"12", Domain:"", InstalledSoftware:[]libs.Software{}, )"
            R"(IPS:[]libs.IP{libs.IP{Ip:"10.0.0.5", SubnetMask:"255.255.255.0", InterfaceName:"eth0", )"
            R"(InterfaceMTU:1500, InterfaceMAC:"52:54:00:12:34:56", InterfaceFlags:[]string{"up", "broadcast", "running"}}}, )"
            R"(AgentVersion:"1.15.5-beta.1"}})");
  StartupInfo empty;
  // An absent vendor is rendered as a typed nil pointer, which keeps it distinct from an empty
  // string.
  empty.MachineInfo.InstalledSoftware = {{"bash", "amd64", "5.2", std::nullopt, "2024", 1}};
  EXPECT_NE(RenderSource(empty).find(R"(InstalledSoftware:[]libs.Software{libs.Software{Name:"bash", Architecture:"amd64", )"
                                     R"(Version:"5.2", Vendor:(*string)(nil), InstallDate:"2024", EstimatedSize:1}}, IPS:[]libs.IP{}, )"),
            std::string::npos)
      << RenderSource(empty);
}

}  // namespace
}  // namespace tovak::inventory
