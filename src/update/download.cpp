#include "update/download.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "log/agent_log.h"
#include "net/session.h"
#include "net/url.h"

namespace tovak::update {
namespace {

using base::Error;

constexpr int kAttempts = 4;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The body of an accepted (2xx) GET answer goes into the destination file,
// which is opened only once that answer's head is complete; other answers'
// bodies are dropped.
class FileSink : public net::BodySink {
 public:
  explicit FileSink(std::string destination) : destination_(std::move(destination)) {}
  ~FileSink() override { (void)Close(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Error Begin(const net::AnswerHead& head) override {
    if (!Is2xx(head.status)) return Error();
    accepted_ = true;
    // Read-write like the file API the size check was written against. A
    // symbolic link in the destination's place is replaced, never written
    // through: it could point at any file of the machine. Anything else that
    // is not a regular file (a FIFO, a device, a directory) is refused.
    struct stat st {};
    if (::lstat(destination_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(destination_.c_str());
    auto [fd, err] = base::OpenRegularFile(destination_, O_RDWR | O_CREAT | O_TRUNC, base::Links::kRefuse, 0666);
    if (err) return err;
    fd_ = fd;
    return Error();
  }

  Error Write(std::string_view bytes) override {
    if (fd_ < 0) return Error();
    for (size_t done = 0; done < bytes.size();) {
      ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write " + destination_, errno);
      }
      done += static_cast<size_t>(w);
      written_ += w;
    }
    return Error();
  }

  Error Close() {
    if (fd_ < 0) return Error();
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? Error() : base::ErrnoError("close " + destination_, errno);
  }

  bool accepted() const { return accepted_; }
  int64_t written() const { return written_; }

 private:
  std::string destination_;
  int fd_ = -1;
  bool accepted_ = false;
  int64_t written_ = 0;
};

// The session of one download; its connections are reused between requests.
net::Settings DownloadSettings(std::optional<std::uint64_t> max_bytes) {
  net::Settings settings;
  settings.redirects = net::Redirects::kHttpsOnly;
  settings.reuse_connections = true;
  settings.max_answer_bytes = max_bytes;
  // No whole-request limit (a large program may take long on a slow link);
  // a trickle below this is ended instead.
  settings.min_speed = net::kMinDownloadSpeed;
  settings.user_agent = net::UserAgent();
  return settings;
}

}  // namespace

Error DownloadFile(const std::string& destination, const std::string& url, std::optional<std::uint64_t> max_bytes) {
  log::Timed timed("DownloadFile");
  if (Error err = net::ParseURL(url).error) return Error("parse \"" + url + "\": " + err.text());
  net::Session session(DownloadSettings(max_bytes));

  // Size probe.
  Error failure;
  int64_t expected = -1;
  bool probed = false;
  for (int attempt = 0; attempt < kAttempts && !probed; ++attempt) {
    net::Outcome head = session.Perform(net::Request{.method = "HEAD", .url = url});
    if (head.kind == net::Outcome::Kind::kFailed) return head.failure;
    if (!head.answered()) {
      failure = head.failure;
    } else if (!Is2xx(head.head.status)) {
      failure = Error("Not-2xx response during HEAD request to " + url + ": " + head.head.StatusText());
    } else {
      expected = head.content_length;
      probed = true;
    }
  }
  if (!probed) return failure;

  // Fetch: the first accepted answer is copied into the file, whatever happens then.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileSink file(destination);
    net::Outcome get = session.Perform(net::Request{.method = "GET", .url = url}, &file);
    if (!file.accepted()) {
      if (get.kind == net::Outcome::Kind::kFailed) return get.failure;
      failure = get.answered() ? Error("not-2xx response during GET request to " + url + ": " + get.head.StatusText())
                               : get.failure;
      continue;
    }
    if (!get.answered()) return get.failure;
    if (Error err = file.Close()) return err;
    if (file.written() != expected) return Error("written bytes mismatch expected file size, download may be corrupted");
    return Error();
  }
  return failure;
}

}  // namespace tovak::update
