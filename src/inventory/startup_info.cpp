/*
 * Turns the inventory into two text forms: the JSON that is sent to the backend and a source-like
 * dump for debugging. Each form is built from the inside out, with one function per record type
 * and the top-level function joining the parts. The two share no field list, so a new field has to
 * be added to both. Neither form sorts anything: lists come out in the order the caller left them.
 */
#include "inventory/startup_info.h"

#include "base/text.h"

namespace tovak::inventory {
namespace {

using base::QuoteLiteral;
using Value = base::json::Value;

// An absent text becomes an explicit null, so the key is present either way and null stays
// distinct from an empty string.
Value Optional(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Every element with its own type name, as the source-like form writes lists.
template <class T, class Render>
std::string RenderList(const std::string& element_type, const std::vector<T>& items, Render render) {
  // Two flags give []string{"up", "broadcast"}, and an empty list gives []string{}.
  std::string out = "[]" + element_type + "{";
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + render(items[i]);
  return out + "}";
}

// The unquoted nil form keeps an absent text apart from an empty one, which is written as a quoted
// empty string.
std::string RenderOptional(const std::optional<std::string>& text) {
  return text ? QuoteLiteral(*text) : "(*string)(nil)";
}

std::string RenderSoftware(const Software& s) {
  return "libs.Software{Name:" + QuoteLiteral(s.Name) + ", Architecture:" + QuoteLiteral(s.Architecture) +
         ", Version:" + QuoteLiteral(s.Version) + ", Vendor:" + RenderOptional(s.Vendor) +
         ", InstallDate:" + RenderOptional(s.InstallDate) + ", EstimatedSize:" + std::to_string(s.EstimatedSize) + "}";
}

std::string RenderIP(const IP& ip) {
  return "libs.IP{Ip:" + QuoteLiteral(ip.Ip) + ", SubnetMask:" + QuoteLiteral(ip.SubnetMask) +
         ", InterfaceName:" + QuoteLiteral(ip.InterfaceName) + ", InterfaceMTU:" + std::to_string(ip.InterfaceMTU) +
         ", InterfaceMAC:" + QuoteLiteral(ip.InterfaceMAC) +
         ", InterfaceFlags:" + RenderList("string", ip.InterfaceFlags, [](const std::string& f) { return QuoteLiteral(f); }) +
         "}";
}

}  // namespace

Value ToJSON(const Software& software) {
  Value v = Value::object();
  v["name"] = software.Name;
  v["architecture"] = software.Architecture;
  v["version"] = software.Version;
  v["vendor"] = Optional(software.Vendor);
  v["install_date"] = Optional(software.InstallDate);
  v["estimated_size"] = software.EstimatedSize;
  return v;
}

Value ToJSON(const IP& ip) {
  Value flags = Value::array();
  // Starting from an array value keeps an interface without flags an empty list.
  for (const auto& f : ip.InterfaceFlags) flags.push_back(f);
  Value v = Value::object();
  v["ip"] = ip.Ip;
  v["subnet_mask"] = ip.SubnetMask;
  // The keys are the wire format and differ from the field names in places, as here and with
  // Serial, sent as serial_number. Renaming a field must leave its key alone.
  v["name"] = ip.InterfaceName;
  v["mtu"] = ip.InterfaceMTU;
  v["mac"] = ip.InterfaceMAC;
  v["interface_flags"] = std::move(flags);
  return v;
}

Value ToJSON(const StartupInfo& info) {
  const MachineInfo& m = info.MachineInfo;
  Value softwares = Value::array();
  for (const auto& s : m.InstalledSoftware) softwares.push_back(ToJSON(s));
  Value ips = Value::array();
  // ManageStartupInfo computes the fingerprints first, which sorts this list in place, so the
  // addresses are sent in that order.
  for (const auto& ip : m.IPS) ips.push_back(ToJSON(ip));
  Value machine = Value::object();
  machine["uptime"] = m.Uptime;
  machine["last_seen"] = m.LastSeen;
  machine["serial_number"] = m.Serial;
  machine["manufacturer"] = m.Manufacturer;
  machine["model"] = m.Model;
  machine["os"] = m.OS;
  machine["os_version"] = m.OSVersion;
  machine["domain"] = m.Domain;
  // The lists are moved into the machine object and must not be used after this.
  machine["softwares"] = std::move(softwares);
  machine["ips"] = std::move(ips);
  machine["agent_version"] = m.AgentVersion;
  Value v = Value::object();
  v["machine_info"] = std::move(machine);
  return v;
}

// Labels are the field names, not the JSON keys, and numbers stay unquoted. ManageStartupInfo
// wraps this call in a function it passes along with the JSON, so the dump is built only if that
// function is called.
std::string RenderSource(const StartupInfo& info) {
  const MachineInfo& m = info.MachineInfo;
  return "libs.StartupInfo{MachineInfo:libs.MachineInfo{Uptime:" + QuoteLiteral(m.Uptime) +
         ", LastSeen:" + QuoteLiteral(m.LastSeen) + ", Serial:" + QuoteLiteral(m.Serial) +
         ", Manufacturer:" + QuoteLiteral(m.Manufacturer) + ", Model:" + QuoteLiteral(m.Model) +
         ", OS:" + QuoteLiteral(m.OS) + ", OSVersion:" + QuoteLiteral(m.OSVersion) + ", Domain:" + QuoteLiteral(m.Domain) +
         ", InstalledSoftware:" + RenderList("libs.Software", m.InstalledSoftware, RenderSoftware) +
         ", IPS:" + RenderList("libs.IP", m.IPS, RenderIP) + ", AgentVersion:" + QuoteLiteral(m.AgentVersion) + "}}";
}

}  // namespace tovak::inventory
