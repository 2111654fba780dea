// The trust list kept beside the modules: one line per trusted module file,
//   <SHA-256 of the file, 64 hexadecimal digits>  <file name>
// as sha256sum writes it ("#" starts a comment line). The list counts only while no other user
// can write it or replace it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace qvtrust {

inline constexpr const char* TRUST_LIST_NAME = "trust.lst";

// (lower-case hexadecimal digest, file name) pairs.
using TrustEntries = std::set<std::pair<std::string, std::string>>;

// Adds the entries of a list's text; false (with the number of the first bad line) when any
// line is malformed, in which case the caller must trust nothing of it.
bool ParseTrustList(const std::string& text, TrustEntries& entries, unsigned* badLine);

// The folder of the file-system path `path` ("." when it has none).
std::string FolderOf(const std::string& path);

// True when the module file's digest is in the trust list of `listFolder` (under the file's own
// name when `matchName`), the list is safe, and no other user can change the module: the file and
// every folder on its path owned by the user or root and writable by nobody else (a folder owned
// by root with the sticky bit excepted), followed through links. The bytes are read from the file
// the loader holds open for the check when it does (qvp::CModuleFile), so that the file checked is
// the file loaded.
bool IsTrustedFile(const std::string& listFolder, const std::string& modulePath, bool matchName);

// Lower-case hexadecimal of a digest.
std::string HexOf(const unsigned char* bytes, size_t count);

// The file-system path of the module file that the loader loads for a Windows path, or of the
// module holding an address; "" when there is none.
std::string ModuleFileOfPath(const WCHAR* path);
std::string ModuleFileOfAddress(const void* address);

}  // namespace qvtrust
