// A file path taken apart into drive, directory, name and extension, with the Win32 prefixes and
// UNC server and share recognised. An empty path stands for the host process's executable.
#pragma once

#include <windows.h>

#include <atlstr.h>

namespace qv {

class CSplitPath {
 public:
  CSplitPath() = default;
  virtual ~CSplitPath() = default;
  CSplitPath(const CSplitPath&) = delete;
  CSplitPath& operator=(const CSplitPath&) = delete;

  bool Split(const WCHAR* path);
  bool SplitModulePath();
  static bool GetSystemDirectory(CStringW& out);

  const CStringW& GetFullPath() const { return m_fullPath; }
  const CStringW& GetDrive() const { return m_drive; }
  const CStringW& GetDirectory() const { return m_directory; }
  const CStringW& GetFolder() const { return m_folder; }
  const CStringW& GetFileName() const { return m_fileName; }
  const CStringW& GetExtension() const { return m_extension; }
  const CStringW& GetFileNameWithExtension() const { return m_fileNameWithExtension; }
  const CStringW& GetPrefix() const { return m_prefix; }
  const CStringW& GetUncRoot() const { return m_uncRoot; }
  const CStringW& GetUncServer() const { return m_uncServer; }
  const CStringW& GetUncShare() const { return m_uncShare; }

  // True when the path ends at the server or the share; otherwise *end is the index of the
  // backslash after the share.
  bool ParseUncRoot(int start, int* end);

 private:
  void Clear();

  CStringW m_fullPath;
  CStringW m_drive;
  CStringW m_directory;
  CStringW m_folder;
  CStringW m_fileName;
  CStringW m_extension;
  CStringW m_fileNameWithExtension;
  CStringW m_prefix;
  CStringW m_uncRoot;
  CStringW m_uncServer;
  CStringW m_uncShare;
};

}  // namespace qv
