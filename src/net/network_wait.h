// Whether the agent is waiting on the network right now: a request under way,
// or the pause before a request is tried again. The pass limit reads it to
// tell a pass held up by a stalled server (which says nothing about the
// program) from one stuck anywhere else.
#pragma once

namespace tovak::net {

// Counts as waiting for as long as it lives; nests and is safe from any thread.
class NetworkWait {
 public:
  NetworkWait();
  ~NetworkWait();
  NetworkWait(const NetworkWait&) = delete;
  NetworkWait& operator=(const NetworkWait&) = delete;
};

bool WaitingOnNetwork();

}  // namespace tovak::net
