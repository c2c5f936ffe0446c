// How text from outside (a URL, a method, a user name, a referring page) is written into the
// access logs: every byte that a log reader or a terminal would take for something else
// becomes \xHH (upper-case digits). Those are the control bytes, which could move a
// terminal's cursor or split a record into two lines, the double quote, which would end the
// quoted request field early and make the line unreadable for log analysers, and the
// backslash, so that a \xHH the client sent itself stays apart from one this wrote.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace olb {

inline bool NeedsLogEscape(char c) { return IsControlByte(c) || c == '"' || c == '\\'; }

inline void AppendLogText(std::string& out, std::string_view text) {
  AppendHexEscaped(out, text, NeedsLogEscape);
}

inline std::string LogText(std::string_view text) {
  std::string out;
  AppendLogText(out, text);
  return out;
}

}  // namespace olb
