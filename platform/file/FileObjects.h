// The objects behind the file area's handles: open files and directory searches.
#pragma once

#include <qvplatform/file.h>

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace qvp::file {

class CFileAreaObject {
 public:
  virtual ~CFileAreaObject() = default;
};

class CFileObject : public CFileAreaObject {
 public:
  CFileObject(int fd, DWORD access, DWORD share, bool canRead, bool canWrite, std::string path, bool deleteOnClose,
              dev_t device, ino_t inode);
  ~CFileObject() override;

  int m_fd;
  DWORD m_access;
  DWORD m_share;
  bool m_canRead;
  bool m_canWrite;
  std::string m_path;
  bool m_deleteOnClose;
  dev_t m_device;
  ino_t m_inode;
};

class CFindObject : public CFileAreaObject {
 public:
  std::vector<WIN32_FIND_DATAW> m_entries;
  size_t m_next = 0;
};

HANDLE InsertObject(std::shared_ptr<CFileAreaObject> object);
std::shared_ptr<CFileAreaObject> LookupObject(HANDLE handle);
std::shared_ptr<CFileAreaObject> RemoveObject(HANDLE handle);

template <typename T>
std::shared_ptr<T> Lookup(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupObject(handle));
}

// Windows FILETIME (100 ns since 1601) from a POSIX time.
FILETIME ToFileTime(const struct timespec& time);
// Attributes of a file-system entry as Windows reports them.
DWORD AttributesFromMode(mode_t mode);

}  // namespace qvp::file
