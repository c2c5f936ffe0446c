// Tells the error log when a log file stops being written: once when the writes start
// failing, again only after one has succeeded. Logging itself goes on trying every record.
#pragma once

#include <atomic>

namespace olb {

class LogWriteWatch {
 public:
  // Records the outcome of one write of `path`. The first failure after a success (or
  // after the start) appends "Error: Cannot write log file PATH: ERROR TEXT" to ERROR.TXT.
  // Call it holding no other log's lock.
  void Note(const char* path, bool written, int error);

 private:
  std::atomic<bool> failing_{false};
};

}  // namespace olb
