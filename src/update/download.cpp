#include "update/download.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/md5.h"
#include "base/zlib.h"
#include "log/agent_log.h"
#include "net/session.h"
#include "net/url.h"
#include "os/files.h"

namespace tovak::update {
namespace {

using base::Error;

constexpr int kAttempts = 4;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// What stands between the answer's bytes and the file: nothing for a plain
// download, the inflation and checks of a compressed copy.
class BodyDecoder {
 public:
  using Writer = base::GzipInflater::Receiver;
  virtual ~BodyDecoder() = default;
  // A fresh start for a new answer, writing its output with write.
  virtual void Start(Writer write) = 0;
  virtual Error Put(std::string_view bytes) = 0;
  // Once the whole body arrived: none when it is what was asked for.
  virtual Error End(std::uint64_t received) = 0;
};

class GzipDecoder : public BodyDecoder {
 public:
  GzipDecoder(const CompressedCopy& copy, std::uint64_t max_inflated) : copy_(copy), max_inflated_(max_inflated) {}

  void Start(Writer write) override {
    sha256_ = std::make_unique<base::SHA256Stream>();
    inflated_sha256_ = std::make_unique<base::SHA256Stream>();
    write_failed_ = rejected_ = false;
    inflater_ = std::make_unique<base::GzipInflater>(max_inflated_, [this, write](std::string_view bytes) {
      inflated_sha256_->Update(bytes);
      Error err = write(bytes);
      write_failed_ = write_failed_ || static_cast<bool>(err);
      return err;
    });
  }
  Error Put(std::string_view bytes) override {
    sha256_->Update(bytes);
    if (base::Error err = inflater_->Feed(bytes)) {
      rejected_ = !write_failed_;
      return err.Prefixed("the compressed copy: ");
    }
    return Error();
  }
  Error End(std::uint64_t received) override {
    Error err = Check(received);
    rejected_ = static_cast<bool>(err);
    return err;
  }

  // Whether the copy itself was not the stated one (rather than the file
  // not being written).
  bool rejected() const { return rejected_; }

 private:
  Error Check(std::uint64_t received) {
    if (received != copy_.size) {
      return Error("the compressed copy has " + std::to_string(received) + " bytes, not the stated " +
                   std::to_string(copy_.size));
    }
    if (std::string actual = sha256_->Hex(); actual != copy_.sha256) {
      return Error("the compressed copy's SHA-256 " + actual + " differs from the stated " + copy_.sha256);
    }
    if (Error err = inflater_->Finish()) return err.Prefixed("the compressed copy: ");
    if (copy_.inflated_sha256.empty()) return Error();
    if (std::string actual = inflated_sha256_->Hex(); actual != copy_.inflated_sha256) {
      return Error("the compressed copy inflates to SHA-256 " + actual + ", not the stated program's " +
                   copy_.inflated_sha256);
    }
    return Error();
  }

  CompressedCopy copy_;
  std::uint64_t max_inflated_;
  std::unique_ptr<base::SHA256Stream> sha256_;
  std::unique_ptr<base::SHA256Stream> inflated_sha256_;
  std::unique_ptr<base::GzipInflater> inflater_;
  bool write_failed_ = false;
  bool rejected_ = false;
};

// The body of an accepted (2xx) GET answer goes into a new file that replaces
// the destination once the answer is complete; it is created only once that
// answer's head is complete. Other answers' bodies are dropped.
class FileSink : public net::BodySink {
 public:
  FileSink(std::string destination, std::string url, int64_t declared, std::optional<std::uint64_t> max_bytes,
           BodyDecoder* decoder)
      : destination_(std::move(destination)),
        url_(std::move(url)),
        declared_(declared),
        max_bytes_(max_bytes),
        decoder_(decoder) {}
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
    open_ = opened_ = true;
    if (decoder_ != nullptr) decoder_->Start([this](std::string_view bytes) { return file_.Write(bytes); });
    return Error();
  }

  Error Write(std::string_view bytes) override {
    if (!open_) return Error();
    received_ += bytes.size();
    if (max_bytes_ && received_ > *max_bytes_) {
      over_limit_ = true;
      return Error("GET \"" + url_ + "\": the answer sends more than the " + std::to_string(*max_bytes_) +
                   " bytes this file may have; not kept");
    }
    // More than announced is not the file the HEAD described: not kept.
    if (declared_ >= 0 && received_ > static_cast<std::uint64_t>(declared_)) {
      return Error("GET \"" + url_ + "\": the answer sends more than the " + std::to_string(declared_) +
                   " bytes its HEAD declared; not kept");
    }
    return decoder_ != nullptr ? decoder_->Put(bytes) : file_.Write(bytes);
  }

  // Puts what arrived in place of the destination.
  Error Close() {
    if (!open_) return Error();
    open_ = false;
    return file_.Commit();
  }

  // Drops what arrived and the destination with it: it is not the file
  // asked for. A destination that could not be opened (not a regular file)
  // is left as it is.
  void Drop() {
    file_.Discard();
    open_ = false;
    if (opened_) (void)os::RemoveFile(destination_, os::Missing::kFine);
  }

  bool accepted() const { return accepted_; }
  bool over_limit() const { return over_limit_; }
  std::uint64_t received() const { return received_; }

 private:
  std::string destination_;
  std::string url_;
  int64_t declared_;
  std::optional<std::uint64_t> max_bytes_;
  BodyDecoder* decoder_;
  os::AtomicFile file_;
  bool open_ = false;
  bool opened_ = false;
  bool accepted_ = false;
  bool over_limit_ = false;
  std::uint64_t received_ = 0;
};

// The session of one download; its connections are reused between requests.
net::Settings DownloadSettings(std::optional<std::uint64_t> max_bytes) {
  net::Settings settings;
  settings.redirects = net::Redirects::kHttpsOnly;
  settings.reuse_connections = true;
  // The file sink holds an accepted body to max_bytes itself (and so knows
  // when it was past it); one byte more bounds the bodies it drops.
  settings.max_answer_bytes = max_bytes ? std::optional<std::uint64_t>(*max_bytes + 1) : max_bytes;
  // No whole-request limit (a large program may take long on a slow link);
  // a trickle below this is ended instead.
  settings.min_speed = net::kMinDownloadSpeed;
  settings.user_agent = net::UserAgent();
  return settings;
}

// The download of DownloadFile, the body passed through decoder when there is one.
Error Fetch(const std::string& destination, const std::string& url, std::optional<std::uint64_t> max_bytes,
            BodyDecoder* decoder, bool* over_limit) {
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
  if (max_bytes && expected > 0 && static_cast<std::uint64_t>(expected) > *max_bytes) {
    if (over_limit != nullptr) *over_limit = true;
    return Error("HEAD request to " + url + " declares " + std::to_string(expected) + " bytes, more than the " +
                 std::to_string(*max_bytes) + " this file may have; not fetched");
  }

  // Fetch: the first accepted answer is copied into the file, whatever happens then.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileSink file(destination, url, expected, max_bytes, decoder);
    net::Outcome get = session.Perform(net::Request{.method = "GET", .url = url}, &file);
    if (!file.accepted()) {
      if (get.kind == net::Outcome::Kind::kFailed) return get.failure;
      failure = get.answered() ? Error("not-2xx response during GET request to " + url + ": " + get.head.StatusText())
                               : get.failure;
      continue;
    }
    // Ended for good (a body over its limit or its declared length, a copy
    // that does not inflate, a write that failed): nothing is kept.
    if (get.kind == net::Outcome::Kind::kFailed) {
      file.Drop();
      if (over_limit != nullptr) *over_limit = file.over_limit();
      return get.failure;
    }
    if (decoder != nullptr) {
      // A compressed copy is kept only whole and checked.
      if (Error err = get.answered() ? decoder->End(file.received()) : get.failure) {
        file.Drop();
        return err;
      }
      return file.Close();
    }
    // A connection cut keeps what arrived; the next pass fetches again.
    Error closed = file.Close();
    if (!get.answered()) return get.failure;
    if (closed) return closed;
    if (static_cast<int64_t>(file.received()) != expected) {
      return Error("written bytes mismatch expected file size, download may be corrupted");
    }
    return Error();
  }
  return failure;
}

}  // namespace

Error DownloadFile(const std::string& destination, const std::string& url, std::optional<std::uint64_t> max_bytes,
                   bool* over_limit) {
  return Fetch(destination, url, max_bytes, nullptr, over_limit);
}

Error DownloadInflated(const std::string& destination, const std::string& url, const CompressedCopy& copy,
                       std::uint64_t max_inflated, bool* not_stated) {
  GzipDecoder decoder(copy, max_inflated);
  bool over_stated_size = false;
  Error err = Fetch(destination, url, copy.size, &decoder, &over_stated_size);
  if (not_stated != nullptr) *not_stated = err && (over_stated_size || decoder.rejected());
  return err;
}

}  // namespace tovak::update
