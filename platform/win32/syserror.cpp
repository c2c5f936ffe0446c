// The thread's last error on Windows: the thread's last-error value, which WinSock's calls
// leave too, and the system's text for it.
#include "platform/win32/windows_api.h"

#include <string>

#include "platform/syserror.h"

namespace plat {

int LastSystemError() { return int(::GetLastError()); }
void SetLastSystemError(int code) { ::SetLastError(DWORD(code)); }

namespace {

// The network's commonest errors, for systems whose message table lacks WinSock's texts.
struct NetworkErrorText {
  int code;
  const char* text;
};
constexpr NetworkErrorText kNetworkErrorTexts[] = {
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEACCES, "Permission denied"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAEMFILE, "Too many open sockets"},
    {WSAENOBUFS, "No buffer space available"},
};

}  // namespace

std::string ErrorText(int code) {
  constexpr DWORD kTextRoom = 512;
  char buffer[kTextRoom];
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, DWORD(code), 0, buffer, kTextRoom, nullptr);
  // The system's texts end with a line break and usually a full stop; neither belongs in
  // the one-line reports that quote them.
  while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' ||
                        buffer[length - 1] == ' ' || buffer[length - 1] == '.'))
    --length;
  if (length == 0) {
    for (const NetworkErrorText& known : kNetworkErrorTexts)
      if (known.code == code) return known.text;
    return "Unknown error " + std::to_string(code);
  }
  return std::string(buffer, length);
}

}  // namespace plat
