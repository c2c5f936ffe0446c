// Questions asked on the console (CONIN$ and CONOUT$), so that they reach the user even
// when standard output or error go to a file.
#include "platform/console.h"
#include "platform/secret_line.h"
#include "platform/win32/windows_api.h"

namespace plat {
namespace {

// GetConsoleMode succeeds only for a console, so a file, a pipe or NUL gives false, as does a
// missing standard handle (null).
bool IsConsoleHandle(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

// The byte source that AskOnTerminal hands to ReadSecretLineFrom. ReadFile can succeed with no
// bytes at the end of input, so the count is checked too.
bool ReadConsoleByte(void* input, char* c) {
  DWORD n = 0;
  return ReadFile(HANDLE(input), c, 1, &n, nullptr) != 0 && n == 1;
}

// Fails with INVALID_HANDLE_VALUE, not null; the caller closes the handle.
HANDLE OpenConsoleDevice(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Empty text succeeds without a write; a partial write counts as failure.
bool WriteText(HANDLE output, const std::string& text) {
  DWORD written = 0;
  return text.empty() ||
         (WriteFile(output, text.data(), DWORD(text.size()), &written, nullptr) != 0 &&
          written == DWORD(text.size()));
}

}  // namespace

bool ErrorOutputIsTerminal() {
  return IsConsoleHandle(GetStdHandle(STD_ERROR_HANDLE));
}

// Returns 1 when there is no console to ask on, -1 when the question could not be written,
// otherwise what ReadSecretLineFrom returns.
int AskOnTerminal(const std::string& text, std::string* answer) {
  answer->clear();
  if (!IsConsoleHandle(GetStdHandle(STD_INPUT_HANDLE))) return 1;
  HANDLE output = OpenConsoleDevice("CONOUT$");
  if (output == INVALID_HANDLE_VALUE) return 1;
  HANDLE input = OpenConsoleDevice("CONIN$");
  if (input == INVALID_HANDLE_VALUE) {
    CloseHandle(output);
    return 1;
  }
  int result = -1;
  if (WriteText(output, text)) result = ReadSecretLineFrom(ReadConsoleByte, input, answer);
  CloseHandle(input);
  CloseHandle(output);
  return result;
}

// Standard input decides here too, so redirected input means -1 and nothing written.
int SayOnTerminal(const std::string& text) {
  if (!IsConsoleHandle(GetStdHandle(STD_INPUT_HANDLE))) return -1;
  HANDLE output = OpenConsoleDevice("CONOUT$");
  if (output == INVALID_HANDLE_VALUE) return -1;
  bool said = WriteText(output, text);
  CloseHandle(output);
  return said ? 0 : -1;
}

}  // namespace plat
