// Requests and configuration changes exclude each other. A reload closes the gate, waits
// for the requests under way to finish, replaces the configuration and opens the gate
// again; a request that begins meanwhile waits at the gate. Connections themselves stay
// open across the change: the next request of each reads the new configuration.
#pragma once

namespace olb {

// Process or event loop: one request (or the loop's round of requests) from its first byte to
// its last record. Waits while a configuration change is under way.
class RequestPass {
 public:
  RequestPass();
  ~RequestPass();
  RequestPass(const RequestPass&) = delete;
  RequestPass& operator=(const RequestPass&) = delete;
};

// Main thread: closes the gate and waits up to `waitMs` for the requests under way. True
// when none is left; false when some still ran at the time limit (the change goes on).
bool BeginConfigurationChange(int waitMs);
// Main thread: opens the gate; the requests that waited go on.
void EndConfigurationChange();

}  // namespace olb
