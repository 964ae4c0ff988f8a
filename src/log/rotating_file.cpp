#include "log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "os/files.h"

namespace tovak::log {
namespace {

using Clock = std::chrono::system_clock;

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kDirectoryMode = 0744;
constexpr size_t kCompressPiece = 64 * 1024;
constexpr std::string_view kGzipSuffix = ".gz";
constexpr size_t kNameTimeLength = 23;  // 2024-05-06T07-08-09.123

// "dir/app.bin.log" -> folder "dir/", prefix "app.bin-", extension ".log".
struct NameParts {
  std::string folder;  // with its trailing slash, empty for a bare name
  std::string prefix;
  std::string extension;
};

NameParts SplitLogPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = path.substr(folder.size());
  size_t dot = base.rfind('.');
  std::string extension = dot == std::string::npos ? "" : base.substr(dot);
  return {folder, base.substr(0, base.size() - extension.size()) + "-", extension};
}

std::string DirectoryOf(const NameParts& parts) { return parts.folder.empty() ? "." : parts.folder; }

std::string FormatNameTime(Clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(ms);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{ms - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::optional<Clock::time_point> ParseNameTime(std::string_view text) {
  constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != kNameTimeLength) return std::nullopt;
  for (size_t i = 0; i < kLayout.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return std::nullopt;
  }
  auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::chrono::year_month_day date{std::chrono::year(number(0, 4)), std::chrono::month(number(5, 2)),
                                   std::chrono::day(number(8, 2))};
  int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds) + std::chrono::milliseconds(number(20, 3));
}

// Creates the directory and its missing parents, each with exactly kDirectoryMode.
base::Error MakeDirectories(const std::string& directory) {
  // The usual case at a rotation: nothing is missing, one look suffices.
  struct stat whole;
  if (stat(directory.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return {};
  for (size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    std::string part = directory.substr(0, end);
    struct stat info;
    if (stat(part.c_str(), &info) != 0) {
      if (mkdir(part.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        return base::ErrnoError("can't make directories for new logfile", errno);
      }
      chmod(part.c_str(), kDirectoryMode);  // the creation mask would reduce it
    }
    if (end == std::string::npos) return {};
  }
}

// Rotated files found in the directory: one per name, with or without ".gz".
struct Backup {
  Clock::time_point time;
  std::string path;  // without ".gz"
  bool plain = false;
  bool compressed = false;
};

std::vector<Backup> ListBackups(const NameParts& parts) {
  const std::string gz_extension = parts.extension + std::string(kGzipSuffix);
  std::map<std::string, Backup> by_path;
  std::error_code error;
  for (std::filesystem::directory_iterator it(DirectoryOf(parts), error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(parts.prefix)) continue;
    bool compressed = name.ends_with(gz_extension);
    if (!compressed && !name.ends_with(parts.extension)) continue;
    size_t time_end = name.size() - (compressed ? gz_extension.size() : parts.extension.size());
    if (time_end < parts.prefix.size()) continue;
    auto time = ParseNameTime(std::string_view(name).substr(parts.prefix.size(), time_end - parts.prefix.size()));
    if (!time) continue;
    std::string path = parts.folder + name.substr(0, name.size() - (compressed ? kGzipSuffix.size() : 0));
    Backup& backup = by_path[path];
    backup.time = *time;
    backup.path = path;
    (compressed ? backup.compressed : backup.plain) = true;
  }
  std::vector<Backup> backups;
  for (auto& [path, backup] : by_path) backups.push_back(std::move(backup));
  return backups;
}

void RemoveBackup(const Backup& backup) {
  if (backup.plain) unlink(backup.path.c_str());
  if (backup.compressed) unlink((backup.path + std::string(kGzipSuffix)).c_str());
}

// Streams source into a gzip file at target with the source's permission bits
// and owner. A failed attempt removes the partial target. Only a regular file
// no larger than the writer ever makes is taken: a FIFO would block the
// compression (and the exit that waits for it), a huge file would hold it up.
bool GzipFile(const std::string& source, const std::string& target, int64_t max_bytes) {
  auto [in, open_err] = os::OpenRegularFile(source, O_RDONLY);
  if (open_err) return false;
  struct stat info;
  int out = fstat(in, &info) == 0 && info.st_size <= max_bytes
                ? open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600)
                : -1;
  if (out < 0) {
    close(in);
    return false;
  }
  fchmod(out, info.st_mode & 0777);
  if (fchown(out, info.st_uid, info.st_gid) != 0) {
    // Best effort: only a privileged process can hand a file to another owner.
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  if (!ok) close(out);
  std::vector<char> piece(kCompressPiece);
  while (ok) {
    ssize_t n = read(in, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = gzwrite(gz, piece.data(), static_cast<unsigned>(n)) == static_cast<int>(n);
  }
  close(in);
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  if (!ok) unlink(target.c_str());
  return ok;
}

}  // namespace

bool IsBackupName(std::string_view name, const std::string& live_name) {
  NameParts parts = SplitLogPath(live_name);
  if (name.ends_with(kGzipSuffix)) name.remove_suffix(kGzipSuffix.size());
  if (!name.starts_with(parts.prefix) || !name.ends_with(parts.extension)) return false;
  if (name.size() != parts.prefix.size() + kNameTimeLength + parts.extension.size()) return false;
  return ParseNameTime(name.substr(parts.prefix.size(), kNameTimeLength)).has_value();
}

RotatingFile::RotatingFile(RotationSettings settings)
    : settings_(std::move(settings)), now_(settings_.now ? settings_.now : [] { return Clock::now(); }) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(background_mutex_);
    stopping_ = true;
  }
  work_signal_.notify_all();
  if (background_.joinable()) background_.join();
  Close();
}

base::Error RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  const auto length = static_cast<int64_t>(bytes.size());
  if (length > settings_.max_bytes) {
    return base::Error("write length " + std::to_string(length) + " exceeds maximum file size " +
                       std::to_string(settings_.max_bytes));
  }
  if (fd_ < 0) {
    if (auto error = OpenExistingOrNew(length)) return error;
  } else if (size_ + length > settings_.max_bytes) {
    if (auto error = Rotate()) return error;
  }
  return WriteWhole(bytes);
}

void RotatingFile::WaitForBackground() {
  std::unique_lock lock(background_mutex_);
  idle_signal_.wait(lock, [this] { return !work_pending_ && !working_; });
}

base::Error RotatingFile::OpenExistingOrNew(int64_t entry_length) {
  if (!cleanup_started_) {
    cleanup_started_ = true;
    SignalBackground();
  }
  struct stat info;
  if (stat(settings_.path.c_str(), &info) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::ErrnoError("error getting log file info", errno);
  }
  if (!S_ISREG(info.st_mode)) {
    // A FIFO, device or directory where the log belongs is not the agent's:
    // it is neither written to (a FIFO would block) nor moved aside. The
    // check's own text names what is there.
    auto [fd, err] = os::OpenRegularFile(settings_.path, O_WRONLY | O_APPEND);
    if (!err) ::close(fd);
    return err ? err : base::Error("open " + settings_.path + ": not a regular file");
  }
  // On first open, reaching the maximum exactly already rotates.
  if (info.st_size + entry_length >= settings_.max_bytes) return Rotate();
  auto [fd, open_err] = os::OpenRegularFile(settings_.path, O_WRONLY | O_APPEND);
  if (open_err) return Rotate();
  fd_ = fd;
  size_ = info.st_size;
  return {};
}

base::Error RotatingFile::Rotate() {
  Close();
  if (auto error = OpenNew()) return error;
  SignalBackground();
  return {};
}

// Moves the live file aside (if any) and starts an empty one that keeps the
// old file's permission bits and owner.
base::Error RotatingFile::OpenNew() {
  const NameParts parts = SplitLogPath(settings_.path);
  if (!parts.folder.empty()) {
    if (auto error = MakeDirectories(parts.folder)) return error;
  }
  mode_t mode = kNewFileMode;
  struct stat old;
  bool replaces = stat(settings_.path.c_str(), &old) == 0;
  if (replaces) {
    mode = old.st_mode & 0777;
    std::string backup = parts.folder + parts.prefix + FormatNameTime(now_()) + parts.extension;
    if (rename(settings_.path.c_str(), backup.c_str()) != 0) {
      return base::ErrnoError("can't rename log file", errno);
    }
  }
  // O_APPEND keeps the end of the file as the write position after a failed
  // write has been cut off again.
  auto [fd, open_err] = os::OpenRegularFile(settings_.path, O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, os::Links::kFollow, mode);
  if (open_err) return base::Error("can't open new logfile: " + open_err.text());
  fchmod(fd, mode);  // the creation mask would reduce it
  if (replaces && fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Best effort: only a privileged process can hand a file to another owner.
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Error RotatingFile::WriteWhole(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : ENOSPC;
      if (done > 0 && ftruncate(fd_, size_) != 0) size_ += static_cast<int64_t>(done);
      return base::ErrnoError("write log file", error);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return {};
}

void RotatingFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RotatingFile::SignalBackground() {
  std::lock_guard lock(background_mutex_);
  work_pending_ = true;
  if (!background_.joinable()) {
    try {
      background_ = std::thread([this] { BackgroundLoop(); });
    } catch (...) {
      work_pending_ = false;  // no thread to do it; the next rotation tries again
      return;
    }
  }
  work_signal_.notify_all();
}

void RotatingFile::BackgroundLoop() {
  std::unique_lock lock(background_mutex_);
  for (;;) {
    work_signal_.wait(lock, [this] { return work_pending_ || stopping_; });
    if (!work_pending_) return;
    work_pending_ = false;
    working_ = true;
    lock.unlock();
    try {
      CleanUpBackups();
    } catch (...) {
      // Background failures only cost old backups their pruning or compression.
    }
    lock.lock();
    working_ = false;
    idle_signal_.notify_all();
  }
}

void RotatingFile::CleanUpBackups() const {
  std::vector<Backup> backups = ListBackups(SplitLogPath(settings_.path));
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;
  });
  const auto cutoff = settings_.max_age_days > 0
                          ? now_() - std::chrono::hours(24) * settings_.max_age_days
                          : Clock::time_point::min();
  std::vector<const Backup*> kept;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_many = settings_.max_backups > 0 && i >= static_cast<size_t>(settings_.max_backups);
    if (too_many || backups[i].time < cutoff) {
      RemoveBackup(backups[i]);
    } else {
      kept.push_back(&backups[i]);
    }
  }
  if (!settings_.compress) return;
  for (const Backup* backup : kept) {
    if (backup->plain && GzipFile(backup->path, backup->path + std::string(kGzipSuffix), settings_.max_bytes)) {
      unlink(backup->path.c_str());
    }
  }
}

}  // namespace tovak::log
