/*
 * Windows versions of the shared file helpers: paths come in and go out as UTF-8 and are widened
 * just before each system call. File times stay in FILETIME ticks of 100 ns, so stamps are
 * comparable only with others made here.
 */
#include "qvSiblingFiles.h"

#include <algorithm>
#include <vector>

#include <qvplatform/unicode.h>

#include "qvModuleState.h"
#include "qvWidePathWin.h"
#include "qvWString.h"

namespace qvsib {

std::string OwnFolder() {
  std::vector<WCHAR> path(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(qv::GetCurrentModule(), path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A truncated path returns the full buffer size, so only a smaller length is complete;
    // otherwise the buffer doubles, from 260 to 520 and on.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t cut = path.size();
  while (cut > 0 && path[cut - 1] != TEXT('\\') && path[cut - 1] != TEXT('/')) --cut;
  if (cut == 0) return ".";
  // `cut` stands just past the last separator: for C:\app\x.dll it is 7, and the 6 units kept are
  // C:\app.
  return Utf8Path(path.data(), static_cast<int>(cut - 1));
}

std::string FileSystemPath(const WCHAR* path) { return path == nullptr ? std::string() : Utf8Path(path, -1); }

bool ReadFileStart(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  // Sharing writes lets a file open that another process is writing; without delete sharing it
  // cannot be deleted or renamed during the read.
  HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  out.resize(limit + 1);
  size_t taken = 0;
  bool ok = true;
  while (taken < out.size()) {
    DWORD n = 0;
    // ReadFile counts in a DWORD, so pieces of at most 1 MiB keep the size_t remainder from being
    // truncated.
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - taken, 1u << 20));
    if (!ReadFile(file, out.data() + taken, want, &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    taken += n;
  }
  CloseHandle(file);
  out.resize(ok ? taken : 0);
  return ok;
}

bool GetFileStamp(const std::string& path, int64_t& size, int64_t& changed, bool& settled) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) return false;
  size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  changed = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                 data.ftLastWriteTime.dwLowDateTime);
  // Two seconds, in 100 ns units: the tick of the coarsest file systems' clocks.
  const int64_t nowTicks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // An age of 3 s is 30,000,000 ticks and settled; 1.5 s is 15,000,000 and not.
  settled = nowTicks - changed > 20000000LL;
  return true;
}

}  // namespace qvsib
