// Path splitting.
#include "qvSplitPath.h"

#include "qvExceptionInfo.h"

#include <vector>

namespace qv {

// Takes a path apart in two stages: the Win32 prefix and the UNC server and share are recognised
// by hand, then the C runtime splits the whole text into drive, directory, name and extension.
// Split clears the old parts first, so one object can be used again. A path that ends at the
// server or share returns early, with the runtime's parts left empty. An empty path goes to
// SplitModulePath, which calls Split again with the executable's path.
void CSplitPath::Clear() {
  for (CStringW* part : {&m_fullPath, &m_drive, &m_directory, &m_folder, &m_fileName, &m_extension,
                         &m_fileNameWithExtension, &m_prefix, &m_uncRoot, &m_uncServer, &m_uncShare})
    part->Empty();
}

bool CSplitPath::ParseUncRoot(int start, int* end) {
  // start is the index of the server's first character. For \\srv\share\f.txt it is 2; the
  // backslashes found are at 5 and 11, so the server is srv, the share is share and the root is
  // the first 11 characters.
  int first = m_fullPath.Find(TEXT('\\'), start);
  if (first < 0) {
    m_uncServer = m_fullPath.Mid(start);
    m_uncRoot = m_fullPath;
    return true;
  }
  m_uncServer = m_fullPath.Mid(start, first - start);
  int second = m_fullPath.Find(TEXT('\\'), first + 1);
  if (second < 0) {
    m_uncShare = m_fullPath.Mid(first + 1);
    m_uncRoot = m_fullPath;
    return true;
  }
  m_uncShare = m_fullPath.Mid(first + 1, second - first - 1);
  m_uncRoot = m_fullPath.Left(second);
  if (end) *end = second;
  return false;
}

bool CSplitPath::Split(const WCHAR* path) {
  if (path == nullptr || path[0] == 0) return SplitModulePath();
  CExceptionInfo info;
  try {
    // path must not point into this object's own strings, because they are emptied before it is
    // read.
    Clear();
    m_fullPath = path;
    const int n = m_fullPath.GetLength();
    const WCHAR* p = m_fullPath.GetString();
    int end = 0;
    if (p[0] == TEXT('\\') && n >= 2 && p[1] == TEXT('?')) {
      if (n < 4 || p[2] != TEXT('?') || p[3] != TEXT('\\')) return false;
      m_prefix = TEXT("\\??\\");
    } else if (p[0] == TEXT('\\') && n >= 2 && p[1] == TEXT('\\')) {
      if (n == 2) return false;
      if (p[2] == TEXT('.')) {
        if (n < 4 || p[3] != TEXT('\\')) return false;
        m_prefix = TEXT("\\\\.\\");
      } else if (p[2] == TEXT('?')) {
        if (n < 4 || p[3] != TEXT('\\')) return false;
        if (n > 7 && m_fullPath.Left(7) == TEXT("\\\\?\\UNC")) {
          m_prefix = TEXT("\\\\?\\UNC");
          // The server begins at index 8, after the seven characters of \\?\UNC and a backslash.
          // The root then includes the prefix.
          if (ParseUncRoot(8, &end)) return true;
        } else {
          m_prefix = TEXT("\\\\?\\");
        }
      } else if (ParseUncRoot(2, &end)) {
        return true;
      }
    }

    // No part can be longer than the whole path, so n + 1 characters are enough for each.
    const size_t room = static_cast<size_t>(n) + 1;
    std::vector<WCHAR> drive(room), directory(room), name(room), extension(room);
    errno_t error =
        _wsplitpath_s(p, drive.data(), room, directory.data(), room, name.data(), room, extension.data(), room);
    if (error != 0) {
      QV_TRACE_WARNING(1, TEXT("the path %s cannot be split: %d"), p, error);
      return false;
    }
    m_drive = drive.data();
    m_directory = directory.data();
    m_fileName = name.data();
    m_extension = extension.data();
    m_folder.Format(TEXT("%s%s"), m_drive.GetString(), m_directory.GetString());
    m_fileNameWithExtension.Format(TEXT("%s%s"), m_fileName.GetString(), m_extension.GetString());
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool CSplitPath::SplitModulePath() {
  CExceptionInfo info;
  try {
    std::vector<WCHAR> buffer(MAX_PATH);
    for (;;) {
      DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) {
        QV_TRACE_ERROR(2, TEXT("GetModuleFileNameW of the executable failed: %u"), GetLastError());
        return false;
      }
      // A length below the buffer size proves the path is complete. It is not empty either, so
      // Split cannot call back here.
      if (length < buffer.size()) return Split(buffer.data());
      buffer.resize(buffer.size() * 2);  // the path filled the buffer: it may have been cut
    }
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool CSplitPath::GetSystemDirectory(CStringW& out) {
  CExceptionInfo info;
  try {
    WCHAR* buffer = out.GetBuffer(MAX_PATH);
    UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, which is above MAX_PATH.
    // Both failures leave out empty.
    if (length == 0 || length > MAX_PATH) {
      out.ReleaseBuffer(0);
      QV_TRACE_ERROR(3, TEXT("GetSystemDirectoryW failed: %u (%u)"), GetLastError(), length);
      return false;
    }
    out.ReleaseBuffer(static_cast<int>(length));
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

}  // namespace qv
