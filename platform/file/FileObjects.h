// The objects behind the file area's handles: open files and directory searches.
#pragma once

#include <qvplatform/file.h>
#include <qvplatform/kobject.h>

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace qvp::file {

class CFileAreaObject : public CKernelObject {};

// One reference to an object of the handle table, released when it goes.
struct CReleaseObject {
  void operator()(CKernelObject* object) const { object->Release(); }
};
template <typename T>
using CObjectRef = std::unique_ptr<T, CReleaseObject>;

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

// The object behind a handle of this type, or null with ERROR_INVALID_HANDLE.
template <typename T>
CObjectRef<T> Lookup(HANDLE handle) {
  return CObjectRef<T>(ReferenceHandleAs<T>(handle));
}

// Windows FILETIME (100 ns since 1601) from a POSIX time.
FILETIME ToFileTime(const struct timespec& time);
// Attributes of a file-system entry as Windows reports them.
DWORD AttributesFromMode(mode_t mode);

}  // namespace qvp::file
