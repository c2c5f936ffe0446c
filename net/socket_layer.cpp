// Network start and end, this machine's own address, and the listening socket with its
// accept notification. Main thread only.
#include "net/socket_layer.h"

#include <array>
#include <bit>
#include <string>

#include "config/settings.h"
#include "log/error_log.h"
#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/syserror.h"

namespace olb {

namespace {

// The remote end the datagram probe "connects" to when the host name gives no address.
// Connecting a datagram socket sends nothing, so any routable address serves; this one is
// from the documentation range. Kept in network byte order like every address here.
constexpr uint32_t kRouteProbeAddress =
    std::bit_cast<uint32_t>(std::array<uint8_t, 4>{192, 0, 2, 1});
constexpr uint16_t kRouteProbePort = 7;  // echo

// Tells the operator on standard error why the network could not be used, keeping the
// thread's last error for the critical record that follows.
void ReportCause(const std::string& what) {
  int code = plat::LastSystemError();
  std::string text = what + ": " + plat::ErrorText(code);
  plat::ConsoleReportError(text.c_str());
  plat::SetLastSystemError(code);
}

}  // namespace

void StartNetwork() {
  if (plat::NetStartup() != 0) {
    ReportCause("the network cannot be started");
    LogCriticalError("Failure to start winsock\n");
  }
  localAddress = FindLocalAddress();
  // A reload must look the server's host name up again.
  ClearHostNameCache();
}

void StopNetwork() {
  if (plat::NetCleanup() != 0) LogError("Failure to cleanup Winsock");
}

uint32_t FindLocalAddress() {
  // The host name's own address comes first. Many systems map the host name to a loopback
  // address (127.0.1.1), which no client on the network shares a subnet with: the
  // location classes then compare with the first address of a real interface instead.
  uint32_t address = plat::LookupOwnHostAddress();
  if (address != 0 && plat::IsLoopbackAddress(address)) {
    uint32_t interfaceAddress = plat::FirstInterfaceAddress();
    if (interfaceAddress != 0) address = interfaceAddress;
  }
  if (address == 0) address = plat::RouteLocalAddress(kRouteProbeAddress, kRouteProbePort);
  return address;
}

namespace {

int OpenListeningSocketIn(int slot, plat::Socket* out, uint32_t message, uint16_t port,
                          const plat::SocketAddress& address) {
  plat::ListenStage failed = plat::ListenStage::kNone;
  if (plat::ListenTcp(port, kListenBacklog, out, &failed, address) != 0) {
    // The socket made so far stays stored; CloseListeningSocket closes it at the stop.
    std::string where = "port " + std::to_string(port);
    if (address.family != plat::kAddressFamilyNone) {
      char text[plat::kAddressTextSize];
      plat::FormatAddress(address, text);
      where += std::string(" at ") + text;
    }
    ReportCause(where + " cannot be " +
                (failed == plat::ListenStage::kBind     ? "bound"
                 : failed == plat::ListenStage::kListen ? "listened on"
                                                        : "given a socket"));
    switch (failed) {
      case plat::ListenStage::kBind:
        LogCriticalError("Couldn't bind socket");
        break;
      case plat::ListenStage::kListen:
        LogCriticalError("Failure to start listening socket");
        break;
      case plat::ListenStage::kCreate:
      case plat::ListenStage::kNone:
        LogCriticalError("Failure to create socket");
        break;
    }
    return -1;
  }
  // A process's receives on an accepted connection end after 180 seconds: the listener
  // hands the limit to every socket it accepts (where it cannot be set, each receive
  // waits in a poll of that length).
  (void)plat::SetAcceptedWaitLimit(*out, kNetworkTimeoutMs);
  // Only acceptance is notified. Arming the notification cannot fail in this message
  // queue, so "Failure to create asynchronous event" has no cause here.
  plat::ArmListenNotify(*out, message, slot);
  return 0;
}

}  // namespace

int OpenListeningSocket(plat::Socket* out, uint32_t message, uint16_t port,
                        const plat::SocketAddress& address) {
  return OpenListeningSocketIn(plat::kPlainListenSlot, out, message, port, address);
}

int OpenSecureListeningSocket(plat::Socket* out, uint16_t port,
                              const plat::SocketAddress& address) {
  return OpenListeningSocketIn(plat::kSecureListenSlot, out, plat::kMsgSecureListenEvent, port,
                               address);
}

void CloseListeningSocket(plat::Socket* socket) {
  plat::DisarmListenNotify(plat::kPlainListenSlot);
  CloseClientSocket(socket);
}

void CloseSecureListeningSocket(plat::Socket* socket) {
  plat::DisarmListenNotify(plat::kSecureListenSlot);
  CloseClientSocket(socket);
}

void PauseListeningSocket() {
  plat::DisarmListenNotify(plat::kPlainListenSlot);
  plat::DisarmListenNotify(plat::kSecureListenSlot);
}

void ResumeListeningSocket(const plat::Socket& socket, uint32_t message) {
  plat::ArmListenNotify(socket, message, plat::kPlainListenSlot);
}

void ResumeSecureListeningSocket(const plat::Socket& socket) {
  if (socket.valid())
    plat::ArmListenNotify(socket, plat::kMsgSecureListenEvent, plat::kSecureListenSlot);
}

int AcceptClient(const plat::Socket& listener, plat::Socket* client, plat::SocketAddress* address,
                 int* systemError) {
  if (plat::AcceptTcp(listener, client, address) != 0) {
    int code = plat::LastSystemError();
    *client = plat::Socket();
    if (systemError != nullptr) *systemError = code;
    if (plat::IsDescriptorShortage(code)) return kAcceptShortage;
    if (plat::IsNothingToAccept(code)) return kAcceptNone;
    LogError("Invalid client socket");
    return -1;
  }
  return 0;
}

}  // namespace olb
