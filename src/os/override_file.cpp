#include "os/override_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <initializer_list>

#include "base/text.h"
#include "os/files.h"

namespace tovak::os {
namespace {

// An override is a handful of lines; anything larger is not one.
constexpr size_t kOverrideLimit = 64 * 1024;

bool HasBlankOrControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

void DropTrailingSlashes(std::string* value, size_t keep) {
  while (value->size() > keep && value->back() == '/') value->pop_back();
}

// "" when value is scheme://authority[/path] with a host, else why not.
std::string CheckURL(std::string* value, std::initializer_list<std::string_view> schemes, bool needs_user) {
  std::string_view scheme;
  for (std::string_view s : schemes) {
    if (StartsWithNoCase(*value, s)) scheme = s;
  }
  if (scheme.empty()) {
    std::string names;
    for (std::string_view s : schemes) names += (names.empty() ? "" : " or ") + std::string(s.substr(0, s.size() - 3));
    return "not an " + names + " URL";
  }
  if (HasBlankOrControl(*value)) return "a URL has no blank or control character";
  if (value->find_first_of("?#") != std::string::npos) return "a URL here has no query or fragment";
  size_t authority_end = value->find('/', scheme.size());
  std::string_view authority =
      std::string_view(*value).substr(scheme.size(), authority_end == std::string::npos ? std::string::npos
                                                                                        : authority_end - scheme.size());
  size_t at = authority.rfind('@');
  if (needs_user && (at == std::string_view::npos || at == 0)) return "no key before '@'";
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return "no host";
  if (host.back() == ':') return "an empty port";
  DropTrailingSlashes(value, scheme.size() + authority.size());
  return "";
}

std::string CheckDsn(std::string* value) {
  if (std::string why = CheckURL(value, {"https://"}, true); !why.empty()) return why;
  size_t slash = value->rfind('/');
  std::string_view project = std::string_view(*value).substr(slash + 1);
  if (slash < value->find("://") + 3 || project.empty() ||
      project.find_first_not_of("0123456789") != std::string_view::npos) {
    return "no project number at the end";
  }
  return "";
}

std::string CheckPath(std::string* value) {
  if (value->empty() || value->front() != '/') return "not an absolute path";
  if (HasBlankOrControl(*value)) return "a path here has no blank or control character";
  std::string_view rest = *value;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::string_view part = rest.substr(0, rest.find('/'));
    if (part == "." || part == "..") return "a path here has no \".\" or \"..\" component";
    rest.remove_prefix(part.size());
  }
  DropTrailingSlashes(value, 1);
  return "";
}

std::string CheckName(const std::string& value) {
  if (value.empty() || value.size() > 64) return "not 1 to 64 characters";
  for (unsigned char c : value) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return "only letters, digits, '.', '_' and '-'";
  }
  return "";
}

}  // namespace

std::string CheckValue(ValueKind kind, std::string* value) {
  switch (kind) {
    case ValueKind::kHttpsURL:
      return CheckURL(value, {"https://"}, false);
    case ValueKind::kDsn:
      return CheckDsn(value);
    case ValueKind::kProxyURL:
      return CheckURL(value, {"http://", "https://"}, false);
    case ValueKind::kName:
      return CheckName(*value);
    case ValueKind::kAbsolutePath:
      return CheckPath(value);
  }
  return "unknown kind";
}

OverrideFile ParseOverride(const std::string& path, std::string_view text, std::span<const OverrideKey> keys) {
  OverrideFile file;
  file.path = path;
  file.state = OverrideFile::State::kRead;
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line = base::TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::string where = path + " line " + std::to_string(number) + ": ";
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      file.complaints.push_back(where + "not \"key = value\"; the line is ignored");
      continue;
    }
    std::string key = base::TrimSpace(line.substr(0, eq));
    std::string value = base::TrimSpace(line.substr(eq + 1));
    const OverrideKey* known = nullptr;
    for (const OverrideKey& k : keys) {
      if (key == k.key) known = &k;
    }
    if (known == nullptr) {
      file.complaints.push_back(where + "unknown key \"" + base::ToValidUTF8(key) + "\"; the line is ignored");
      continue;
    }
    if (std::string why = CheckValue(known->kind, &value); !why.empty()) {
      file.complaints.push_back(where + key + ": " + why + "; the built-in value is used");
      file.values.erase(key);
      continue;
    }
    file.values[key] = OverrideValue{value, number};
  }
  return file;
}

OverrideFile ReadOverride(const std::string& path, std::span<const OverrideKey> keys) {
  OverrideFile ignored;
  ignored.path = path;
  ignored.state = OverrideFile::State::kIgnored;
  auto [fd, err] = OpenRegularFile(path, O_RDONLY, Links::kRefuse);
  if (err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      ignored.state = OverrideFile::State::kAbsent;
      return ignored;
    }
    ignored.complaints.push_back(err.text() + "; the built-in settings are used");
    return ignored;
  }
  Descriptor held(fd);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = "cannot be examined";
  } else if (st.st_uid != 0) {
    why = "is not owned by root";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "can be written by a user other than root";
  }
  if (!why.empty()) {
    ignored.complaints.push_back(path + " " + why + "; the built-in settings are used");
    return ignored;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ignored.complaints.push_back(path + " cannot be read; the built-in settings are used");
      return ignored;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kOverrideLimit) {
      ignored.complaints.push_back(path + " is larger than " + std::to_string(kOverrideLimit) +
                                   " bytes; the built-in settings are used");
      return ignored;
    }
  }
  return ParseOverride(path, text, keys);
}

}  // namespace tovak::os
