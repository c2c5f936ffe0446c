// The main thread's message queue: posted messages, one periodic timer per id, the
// listening socket's accept notification, and process signals turned into messages.
#pragma once

#include <cstdint>

namespace plat {

class Socket;

struct Message {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// Message numbers the queue itself produces, with their Windows values.
constexpr uint32_t kMsgDestroy = 0x0002;
constexpr uint32_t kMsgClose = 0x0010;
constexpr uint32_t kMsgQuit = 0x0012;
constexpr uint32_t kMsgCommand = 0x0111;
constexpr uint32_t kMsgTimer = 0x0113;
constexpr uint32_t kMsgUser = 0x0400;

// The program's own messages to its main thread, and the commands of the main window's menu
// and the tray menu (kMsgCommand with the id as wParam): one list, so no two share an id.
enum MessageId : uint32_t {
  kMsgListenEvent = kMsgUser + 23,        // the listening socket has connections waiting
  kMsgSecureListenEvent = kMsgUser + 24,  // the same for the HTTPS port's
  kMsgReloadRequest = kMsgUser + 70,      // the system asks for a reload
  kMsgConsoleProgramEnd = kMsgUser + 71,  // wParam numbers the program, lParam its exit code
  kMsgActivityLine = kMsgUser + 101,      // activity lines wait for the main thread
  kMenuConfiguration = 1001,
  kMenuShutdown = 1002,
  kMenuHelp = 1003,
  kMenuAbout = 1004,
};

// The accept event word of the listen notification (lParam low word).
constexpr uint32_t kListenAccept = 0x08;

// What a listen notification's event word says.
enum class ListenEvent { kAccept, kNetworkDown, kUnknown };
inline ListenEvent DecodeListenEvent(intptr_t eventWord) {
  // The error half of the word: the network subsystem failed (WSAENETDOWN).
  constexpr intptr_t kNetDown = 10050;
  if ((eventWord & 0xffff) != intptr_t(kListenAccept)) return ListenEvent::kUnknown;
  return ((eventWord >> 16) & 0xffff) == kNetDown ? ListenEvent::kNetworkDown
                                                  : ListenEvent::kAccept;
}

// Posts a message; from any thread, never blocks. (Lines for the activity list use it too.)
void PostQueuedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
// Posts a message that is delivered once `delayMs` have passed (a one-shot timer that any
// thread may set). From any thread, never blocks.
void PostQueuedMessageAfter(uint32_t message, uintptr_t wParam, intptr_t lParam, int delayMs);
// Posts kMsgQuit; WaitNextMessage then returns false with the code in `wParam`.
void PostQuit(int exitCode);

// Waits for the next message: posted messages first, then a due timer (kMsgTimer, wParam =
// id) or delayed post, then the armed listening socket (its message, wParam = socket,
// lParam = kListenAccept), which stays reported as long as a connection is pending.
// False on kMsgQuit.
[[nodiscard]] bool WaitNextMessage(Message* out);
// Takes a posted message, due timer or due delayed post without waiting; never reports the listening socket.
[[nodiscard]] bool TakeMessage(Message* out);
// Waits at most `timeoutMs` until a message is posted, a timer or delayed post falls due,
// or a kick arrives.
void WaitMessageOrKick(int timeoutMs);
// Wakes a thread blocked in WaitMessageOrKick without posting anything. Never blocks.
void KickMessageLoop();

void StartTimer(uint32_t id, int periodMs);
void StopTimer(uint32_t id);

// Accept notification for a listening socket, level-triggered like the Windows one: one
// socket per slot (the plain port's is kPlainListenSlot), arming a slot again replaces its
// socket. The Windows build notifies the plain slot only: it serves no HTTPS.
constexpr int kListenSlots = 2;
constexpr int kPlainListenSlot = 0;
constexpr int kSecureListenSlot = 1;
void ArmListenNotify(const Socket& listener, uint32_t message, int slot = kPlainListenSlot);
void DisarmListenNotify(int slot = kPlainListenSlot);

// The system's requests to stop (the break key, a request to end) post (shutdownMessage,
// shutdownWParam); the administrator's request to reload posts (reloadMessage,
// reloadWParam). Also makes writes to closed sockets fail instead of ending the program.
void InstallStopAndReloadMessages(uint32_t shutdownMessage, uintptr_t shutdownWParam,
                           uint32_t reloadMessage, uintptr_t reloadWParam);

// The break key's request (the interrupt signal) posts (breakMessage, breakWParam) instead
// of the stop message, so that it can be asked about while a request to end is not.
void InstallBreakMessage(uint32_t breakMessage, uintptr_t breakWParam);

// Empties the queue and the timers (tests run several servers' worth of messages in one
// process).
void ResetMessageQueue();

}  // namespace plat
