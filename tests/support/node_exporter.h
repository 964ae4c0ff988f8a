// Runs Debian's prometheus-node-exporter for one test: only its textfile
// collector, reading the given directory, listening on 127.0.0.1 at a free
// port. Stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>
#include <string>

#include "support/temp_dir.h"

namespace tovak::testing {

class NodeExporter {
 public:
  explicit NodeExporter(const std::string& textfile_dir);
  ~NodeExporter();
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  int port() const { return port_; }
  // The body of GET /metrics; throws when the exporter does not answer.
  std::string Scrape() const;
  // What the exporter wrote to standard output and standard error.
  std::string Output() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tovak::testing
