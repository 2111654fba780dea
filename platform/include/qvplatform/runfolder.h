// The per-user run folder, where named pipes ("\\.\name") and inter-process channels live as
// Unix stream sockets, and the file name that a pipe or channel name has in it.
//
// The folder is QV_IPC_DIR, else "run" in the data folder (QV_DATA_DIR), so that every process of
// one installation agrees on it whatever environment started it. It is created with mode 0700 when
// missing and checked on every call: a symbolic link, a folder of another user or one that the group
// or others can write is refused with ERROR_ACCESS_DENIED (traced), since anyone who can write there
// could stand in for a server.
#pragma once

#include <qvplatform/base.h>

#include <string>

namespace qvp {

// The checked run folder (absolute or as configured, without a trailing '/'); FALSE with the last
// error set when it cannot be made or is refused.
QVP_API BOOL GetRunFolder(std::string& folder);

// File name (no folder) of a pipe or channel name: names that Windows takes for one object (it
// compares them without regard to case) give the same file; others give different ones.
QVP_API std::string GetRunFileName(const std::u16string& name);

// The run folder and the file name together: "<folder>/<file name>"; FALSE as GetRunFolder.
QVP_API BOOL GetRunFilePath(const std::u16string& name, std::string& path);

}  // namespace qvp
