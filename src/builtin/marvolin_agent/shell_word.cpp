/*
 * Turns a path into text that bash reads back as exactly one word. Paths made only of Literal
 * characters pass through unchanged; others are wrapped in single quotes, inside which bash
 * expands nothing.
 */
#include "builtin/marvolin_agent/shell_word.h"

#include <algorithm>

namespace tovak::builtin::marvolin_agent {
namespace {

bool Literal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string ShellWord(const std::string& path) {
  // The empty path needs quotes too: bare, it would vanish from the command line, while '' stays
  // an empty argument.
  if (!path.empty() && std::all_of(path.begin(), path.end(), Literal)) return path;
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so it closes the quoting, adds an
      // escaped quote and reopens it: a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace tovak::builtin::marvolin_agent
