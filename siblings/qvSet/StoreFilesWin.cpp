/*
 * The Windows counterpart, where a security descriptor and an ownership check take the place of
 * mode bits. Folder and file follow one pattern: create with private security attributes or open
 * what is there, then judge the object through its handle. The handle is closed before the result
 * is given, so callers get only a verdict and open the path again themselves.
 */
#include "StoreFiles.h"

#include <windows.h>
#include <shlobj.h>

#include "qvPrivateSecurityWin.h"
#include "qvSettingsManager.h"
#include "qvTrace.h"
#include "qvWidePathWin.h"
#include "qvWString.h"

namespace qvset {
namespace {

// Whether an open object is what is wanted (a folder or a regular file, not a link) and the user's own.
bool IsPrivateObject(HANDLE object, bool folder) {
  // Asking the handle rather than the path means that the object judged is the one opened. A link
  // shows its reparse attribute here only because both callers open with
  // FILE_FLAG_OPEN_REPARSE_POINT.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(object, &info)) return false;
  const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return isFolder == folder && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && qvsib::IsUsersOwn(object);
}

}  // namespace

qv::Result PrepareDataFolder(std::string& folder) {
  PWSTR known = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known))) {
    // The buffer is the caller's to free even when the call fails; freeing null does nothing.
    CoTaskMemFree(known);
    return qv::SettingsResult::NotFound;
  }
  folder = qvsib::Utf8Path(known, -1);
  CoTaskMemFree(known);
  return folder.empty() ? qv::SettingsResult::NotFound : qv::Result::Ok;
}

bool RemoveStoreFile(const std::string& path) {
  // Only a missing file counts as gone; a missing folder on the way gives ERROR_PATH_NOT_FOUND and
  // so false.
  if (DeleteFileW(qvsib::WidePath(path).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return true;
  QV_TRACE_ERROR(13, TEXT("cannot replace the store file %hs: error %u"), path.c_str(), GetLastError());
  return false;
}

qv::Result EnsurePrivateFolder(const std::string& folder) {
  qvsib::CPrivateSecurity security;
  const qv::WString wide = qvsib::WidePath(folder);
  if (!security.Build() ||
      (!CreateDirectoryW(wide.c_str(), security.Attributes()) && GetLastError() != ERROR_ALREADY_EXISTS)) {
    QV_TRACE_ERROR(11, TEXT("cannot create the settings folder %hs: error %u"), folder.c_str(), GetLastError());
    return qv::Result::AccessDenied;
  }
  // The security attributes apply only to a folder made just now, so one that already existed has
  // to be examined. Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and full sharing keeps this
  // short look from blocking others.
  HANDLE object = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const bool ok = object != INVALID_HANDLE_VALUE && IsPrivateObject(object, true);
  if (object != INVALID_HANDLE_VALUE) CloseHandle(object);
  if (!ok) {
    QV_TRACE_ERROR(12, TEXT("settings folder %hs is not a private folder of this user"), folder.c_str());
    return qv::Result::AccessDenied;
  }
  return qv::Result::Ok;
}

qv::Result PreparePrivateFile(const std::string& path, bool fresh) {
  qvsib::CPrivateSecurity security;
  // CREATE_NEW fails when the file exists, which ends in AccessDenied; OPEN_ALWAYS takes an
  // existing file and leaves its security as it was.
  HANDLE file = security.Build() ? CreateFileW(qvsib::WidePath(path).c_str(),
                                               READ_CONTROL | FILE_READ_ATTRIBUTES | GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               security.Attributes(), fresh ? CREATE_NEW : OPEN_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
                                 : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    // Saved first, because tracing may change the thread's last error and the result depends on
    // it.
    DWORD error = GetLastError();
    QV_TRACE_ERROR(14, TEXT("cannot create the store file %hs: error %u"), path.c_str(), error);
    return error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? qv::SettingsResult::NotFound
                                                                          : qv::Result::AccessDenied;
  }
  const bool ok = IsPrivateObject(file, false);
  CloseHandle(file);
  if (!ok) {
    QV_TRACE_ERROR(15, TEXT("store file %hs is not a file of this user"), path.c_str());
    return qv::Result::AccessDenied;
  }
  return qv::Result::Ok;
}

}  // namespace qvset
