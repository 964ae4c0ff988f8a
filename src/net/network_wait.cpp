#include "net/network_wait.h"

#include <atomic>

namespace tovak::net {
namespace {

std::atomic<int> g_waits{0};

}  // namespace

NetworkWait::NetworkWait() { g_waits.fetch_add(1); }
NetworkWait::~NetworkWait() { g_waits.fetch_sub(1); }

bool WaitingOnNetwork() { return g_waits.load() > 0; }

}  // namespace tovak::net
