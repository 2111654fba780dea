// Windows paths onto the file system, inside the file area: the mapping by text alone, and the
// lookup of names without regard to case that the file functions make when a name is missing.
#pragma once

#include <qvplatform/file.h>

#include <string>

namespace qvp::file {

// The file-system path that a Windows path names, by its text alone (see MapPath).
std::string MapPathText(LPCWSTR path, DWORD* error);

enum class CaseLookup {
  Same,      // the path stands as it is: found as written, or with no other match
  Found,     // a name was found in another case; the path now names it
  Ambiguous  // a name matches two or more entries only by case: the file is not found
};

// Looks each name of a missing path up in its folder without regard to case. The path as written
// is tried first, so a path that exists costs one system call; a name that nothing matches keeps
// the caller's case, so that files are created as the caller spelled them.
CaseLookup FindCase(std::string& path);

// FindCase for a path that is not expected to stand (a file to be made new): its folder's listing
// answers at once, also for a path that does stand, without trying the path as written first.
CaseLookup FindCaseOfNew(std::string& path);

// After an operation on path failed with error (an errno value): true when the path, looked up
// without regard to case, names another entry, so that the operation is run again on it.
bool RetryWithCase(std::string& path, int error);

// The letter of the current folder's drive, C when the current folder lies on none.
char CurrentDrive();

}  // namespace qvp::file
