// Windows: the list and the module are read from files held open without sharing for writing,
// so that what is checked is what stays there; both must be the user's or the system's own.
#include "TrustList.h"

#include <windows.h>
#include <aclapi.h>
#include <tomcrypt.h>

#include <vector>

#include "qvPrivateSecurityWin.h"
#include "qvTrace.h"
#include "qvWidePathWin.h"
#include "qvWString.h"

namespace qvtrust {
namespace {

// 1,048,576 bytes, checked before any memory is taken for the text.
constexpr DWORD MAX_LIST_BYTES = 1 << 20;

// Holds one handle for its scope. READ_CONTROL allows the security descriptor to be read through
// the same handle as the data, and a folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS.
class CFile {
 public:
  // For reading, with nobody writing, renaming or deleting it while it is held.
  explicit CFile(const std::string& path, bool folder = false)
      : m_handle(CreateFileW(qvsib::WidePath(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~CFile() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
  }
  // A copy would close the same handle a second time.
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  HANDLE Get() const { return m_handle; }
  bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_handle;
};

bool ReadAll(HANDLE file, DWORD limit, std::string& out) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart > limit) return false;
  out.resize(static_cast<size_t>(size.QuadPart));
  DWORD taken = 0;
  // ReadFile may deliver less than was asked for, so reading goes on until the size is reached; an
  // end of file before that is a failure, not a shorter list.
  while (taken < out.size()) {
    DWORD n = 0;
    if (!ReadFile(file, out.data() + taken, static_cast<DWORD>(out.size()) - taken, &n, nullptr) || n == 0)
      return false;
    taken += n;
  }
  return true;
}

// Reads from the start wherever the handle's position is. A failure gives "", which cannot be
// mistaken for a digest of 64 digits; an empty file still has a real digest.
std::string DigestOfFile(HANDLE file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return {};
  hash_state state;
  sha256_init(&state);
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return {};
    // A successful read of no bytes is the end of the file.
    if (n == 0) break;
    sha256_process(&state, buffer.data(), n);
  }
  unsigned char digest[32];
  sha256_done(&state, digest);
  return HexOf(digest, sizeof(digest));
}

// The (digest, file name) pairs of a safe list; false when the list is missing, unsafe or
// malformed: a list that cannot be read exactly trusts nothing.
bool ReadTrustList(const std::string& folder, TrustEntries& entries) {
  // Stays open until the return, so the folder cannot be renamed or deleted while the list inside
  // it is opened and read.
  CFile dir(folder, true);
  if (!dir.IsOpen() || !qvsib::IsUsersOwn(dir.Get(), true)) {
    QV_TRACE_ERROR(30, TEXT("trust list folder %hs is missing or writable by other users"), folder.c_str());
    return false;
  }
  const std::string path = folder + "\\" + TRUST_LIST_NAME;
  CFile file(path);
  std::string text;
  if (!file.IsOpen() || !ReadAll(file.Get(), MAX_LIST_BYTES, text)) {
    QV_TRACE_ERROR(31, TEXT("trust list %hs cannot be read"), path.c_str());
    return false;
  }
  // Asked of the handle the text was read from, so the answer is about that very file; the text is
  // not parsed until this has passed.
  if (!qvsib::IsUsersOwn(file.Get(), true)) {
    QV_TRACE_ERROR(32, TEXT("trust list %hs is writable by other users; it is not used"), path.c_str());
    return false;
  }
  unsigned badLine = 0;
  if (!ParseTrustList(text, entries, &badLine)) {
    QV_TRACE_ERROR(33, TEXT("trust list %hs: line %u is malformed; the list is not used"), path.c_str(), badLine);
    return false;
  }
  return true;
}

// The index just after the last separator, or 0 when there is none: 5 for "C:\m\a.dll".
size_t NameStart(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? 0 : cut + 1;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t start = NameStart(path);
  // "a.dll" gives "." and "C:\m\a.dll" gives "C:\m", without the separator.
  if (start == 0) return ".";
  return path.substr(0, start - 1);
}

bool IsTrustedFile(const std::string& listFolder, const std::string& modulePath, bool matchName) {
  TrustEntries entries;
  if (!ReadTrustList(listFolder, entries)) return false;
  // Held until the return, so the ownership check and the digest below concern the same unchanging
  // bytes.
  CFile file(modulePath);
  if (!file.IsOpen()) {
    QV_TRACE_ERROR(34, TEXT("module file %hs cannot be opened"), modulePath.c_str());
    return false;
  }
  CFile folder(FolderOf(modulePath), true);
  // The folder counts as well as the file, because whoever can change a folder can put another
  // file under the same name.
  if (!folder.IsOpen() || !qvsib::IsUsersOwn(folder.Get(), true) || !qvsib::IsUsersOwn(file.Get(), true)) {
    QV_TRACE_ERROR(36, TEXT("module file %hs can be changed by other users"), modulePath.c_str());
    return false;
  }
  std::string digest = DigestOfFile(file.Get());
  if (digest.empty()) {
    QV_TRACE_ERROR(34, TEXT("module file %hs cannot be read"), modulePath.c_str());
    return false;
  }
  // Windows names files without regard to case.
  std::string name = modulePath.substr(NameStart(modulePath));
  // The entries are walked because a set lookup would miss a name that differs in case. One digest
  // may be listed under several names, so a mismatch moves on to the next entry.
  for (const auto& entry : entries) {
    if (entry.first != digest) continue;
    // Without matchName the digest alone decides, so a renamed copy of a listed file passes.
    if (!matchName || CompareStringOrdinal(qvsib::WidePath(entry.second).c_str(), -1, qvsib::WidePath(name).c_str(), -1,
                                           TRUE) == CSTR_EQUAL)
      return true;
  }
  return false;
}

std::string ModuleFileOfPath(const WCHAR* path) {
  // The loader's own search for the name, as a load would find it.
  WCHAR found[MAX_PATH * 4];
  DWORD length =
      SearchPathW(nullptr, path, nullptr, static_cast<DWORD>(sizeof(found) / sizeof(found[0])), found, nullptr);
  // Zero means not found. When the buffer is too small the call returns the size it needs, so 1040
  // or more is refused instead of using an incomplete path.
  if (length == 0 || length >= sizeof(found) / sizeof(found[0])) return {};
  return qvsib::Utf8Path(found, static_cast<int>(length));
}

std::string ModuleFileOfAddress(const void* address) {
  HMODULE module = nullptr;
  // The address may lie anywhere inside the module. The reference count is left alone, so there is
  // nothing to free afterwards.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return {};
  WCHAR path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(module, path, static_cast<DWORD>(sizeof(path) / sizeof(path[0])));
  // A truncated path reports the full buffer size and is refused, since a cut path could name
  // another file.
  if (length == 0 || length >= sizeof(path) / sizeof(path[0])) return {};
  return qvsib::Utf8Path(path, static_cast<int>(length));
}

}  // namespace qvtrust
