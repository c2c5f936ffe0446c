// The MIME type table: file name extension to content type.
#pragma once

#include <cstddef>

namespace olb {

void LoadMimeTypes();
void FreeMimeTypes();
// The content type for the extension of `fileName`, owned by the table, or null.
const char* LookupMimeType(const char* fileName);
// The text after the last dot at index 1 or later of `path` ("" when none). `out` must have
// as much room as the path.
void GetFileExtension(char* out, const char* path);

}  // namespace olb
