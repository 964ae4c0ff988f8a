#include "update/download.h"

#include <cerrno>

#include "os/files.h"
#include "log/agent_log.h"
#include "net/session.h"
#include "net/url.h"

namespace tovak::update {
namespace {

using base::Error;

constexpr int kAttempts = 4;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The body of an accepted (2xx) GET answer goes into a new file that replaces
// the destination once the answer is complete; it is created only once that
// answer's head is complete. Other answers' bodies are dropped.
class FileSink : public net::BodySink {
 public:
  explicit FileSink(std::string destination) : destination_(std::move(destination)) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Error Begin(const net::AnswerHead& head) override {
    if (!Is2xx(head.status)) return Error();
    accepted_ = true;
    // Whatever sits at the destination (a link to any file of the machine,
    // a FIFO) is replaced, never written through. No sync to disk: the
    // installer checks a download whole against its checksum (and signature)
    // in a copy it syncs itself, and a download that a crash cut short is
    // refused there and fetched again, so a sync would only add the time of
    // writing the whole program out (most of a large download's time).
    if (Error err = file_.Open(destination_, os::WriteOptions{.mode = 0666, .durable = false})) return err;
    open_ = true;
    return Error();
  }

  Error Write(std::string_view bytes) override {
    if (!open_) return Error();
    if (Error err = file_.Write(bytes)) {
      open_ = false;
      return err;
    }
    written_ += static_cast<int64_t>(bytes.size());
    return Error();
  }

  // Puts what arrived in place of the destination.
  Error Close() {
    if (!open_) return Error();
    open_ = false;
    return file_.Commit();
  }

  bool accepted() const { return accepted_; }
  int64_t written() const { return written_; }

 private:
  std::string destination_;
  os::AtomicFile file_;
  bool open_ = false;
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
    // What arrived is kept either way; the next pass fetches again.
    Error closed = file.Close();
    if (!get.answered()) return get.failure;
    if (closed) return closed;
    if (file.written() != expected) return Error("written bytes mismatch expected file size, download may be corrupted");
    return Error();
  }
  return failure;
}

}  // namespace tovak::update
