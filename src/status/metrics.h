// The summary's facts as Prometheus metrics (tovakagent.prom), written when
// the node exporter's textfile directory exists.
#pragma once

#include <string>

#include "base/error.h"
#include "status/summary.h"

namespace tovak::status {

// The textfile directory (build setting TOVAK_TEXTFILE_DIR) and tovakagent.prom in it.
std::string TextfileDir();
std::string MetricsPath();
// The package's marker beside it (tovakagent_package_installed 1): an alert
// tells a vanished metrics file from a removed agent by it.
std::string PackageMarkerPath();

// The metrics in Prometheus's text format, with HELP and TYPE lines.
std::string RenderMetrics(const PassSummary& summary);

// Deletes the metrics file and the package's marker (full removal): a removed
// machine leaves no series behind. A file that is not there is no failure.
base::Error RemoveMetrics();

}  // namespace tovak::status
