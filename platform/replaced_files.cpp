// Putting back a file that ReplaceFileContent was rewriting when the program ended, on the
// backend's file operations.
#include <string>

#include "platform/files.h"

namespace plat {

int RecoverReplacedFile(const char* path) {
  std::string spare = std::string(path) + kReplaceSpareSuffix;
  std::string previous = std::string(path) + kReplacePreviousSuffix;
  if (GetPathKind(path) == PathKind::kMissing) {
    FileInfo spareInfo;
    FileInfo previousInfo;
    bool hasSpare = GetFileInfo(spare.c_str(), &spareInfo) == 0;
    bool hasPrevious = GetFileInfo(previous.c_str(), &previousInfo) == 0;
    // A spare is the newest copy unless the previous version was written after it: the
    // spare then holds an older version that only waited for the next rewrite.
    bool previousIsNewer =
        hasPrevious && (!hasSpare || previousInfo.stamp.modifiedNs > spareInfo.stamp.modifiedNs);
    if (previousIsNewer) {
      if (MoveFileOver(previous.c_str(), path) != 0) return -1;
    } else if (hasSpare) {
      return MoveFileOver(spare.c_str(), path);
    } else {
      return 0;
    }
  }
  // PATH is whole: a spare beside it is what a rewrite cut short left behind.
  if (GetPathKind(spare.c_str()) == PathKind::kMissing) return 0;
  return RemoveFile(spare.c_str());
}

}  // namespace plat
