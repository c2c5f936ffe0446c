// What each backend gives the console's routing (platform/console_routing.cpp): the outputs
// that lines, boxes and reports end up in once no diversion or sink takes them. None of them
// keeps the caller waiting for a reader. For the backends' files only.
#pragma once

#include <string_view>

namespace plat {

// One activity-list line, already printable, without its line end: for the window's list
// or standard output. Called from any thread with the routing's lock held.
void OutputActivityLine(std::string_view line);
// Whole lines (each with its line end) for standard error, on their way out at once.
void OutputErrorLines(std::string_view lines);
// Shows a message box on the desktop and returns true once the user answered it; false when
// there is no desktop (the box then goes to standard error).
bool ShowDesktopBox(const char* caption, const char* text);

}  // namespace plat
