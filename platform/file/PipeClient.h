// The client end of a named pipe "\\.\name": the Unix stream socket of that name in the run folder.
#pragma once

#include <qvplatform/file.h>

namespace qvp::file {

// True when `fileName` names a pipe ("\\.\" and a name).
bool IsPipeName(LPCWSTR fileName);
// Connects to the pipe's socket; a handle the file functions read and write, or
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nobody listens, ERROR_ACCESS_DENIED when the
// run folder is refused or the listener is another user.
HANDLE OpenPipeClient(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode);

}  // namespace qvp::file
