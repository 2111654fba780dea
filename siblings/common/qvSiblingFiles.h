// The file-system paths and the few file operations the siblings share. A path here is the file
// system's own, in UTF-8: a POSIX path on Linux, a Windows path on Windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace qvsib {

// The folder holding this module, its links resolved; "" when it cannot be told.
std::string OwnFolder();

// The file-system path of a Windows path; "" when it has none.
std::string FileSystemPath(const WCHAR* path);

// The file's first `limit` bytes and one more, so that a caller can tell a larger file; false
// when it cannot be opened or read.
bool ReadFileStart(const std::string& path, size_t limit, std::string& out);

// The file's size and time of its last change (in the system's units), so that a caller can tell
// when it changes; false when it does not exist. `settled` tells whether that time is older than
// the coarsest file clock's tick: until it is, a change of the same size may carry the same time,
// and the stamp does not tell the two apart.
bool GetFileStamp(const std::string& path, int64_t& size, int64_t& changed, bool& settled);

}  // namespace qvsib
