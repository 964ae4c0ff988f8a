#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tovak::base {
namespace {

constexpr int kInvalid = -1;
constexpr int kPadding = -2;

constexpr std::array<int, 256> BuildTable() {
  std::array<int, 256> table{};
  table.fill(kInvalid);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kPadding;
  return table;
}

constexpr std::array<int, 256> kTable = BuildTable();

Error IllegalAt(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;  // the sextets of the current quantum
  int filled = 0;      // sextets in group
  int padding = 0;     // "=" seen in the current quantum
  bool ended = false;  // a padded quantum closed the data
  size_t quantum_start = 0;

  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (ended) return {std::string(), IllegalAt(i)};
    int v = kTable[c];
    if (v == kInvalid) return {std::string(), IllegalAt(i)};
    if (filled + padding == 0) quantum_start = i;
    if (v == kPadding) {
      // Padding fills the last one or two places of a quantum holding at least two sextets.
      if (filled < 2) return {std::string(), IllegalAt(i)};
      ++padding;
    } else {
      if (padding > 0) return {std::string(), IllegalAt(i)};
      group = (group << 6) | static_cast<uint32_t>(v);
      ++filled;
    }
    if (filled + padding < 4) continue;

    group <<= 6 * padding;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8));
    if (padding < 1) out.push_back(static_cast<char>(group));
    ended = padding > 0;
    group = 0;
    filled = 0;
    padding = 0;
  }
  if (filled + padding > 0) return {std::string(), IllegalAt(quantum_start)};
  return {std::move(out), Error()};
}

}  // namespace tovak::base
