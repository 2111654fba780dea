// CreateFileW and the operations on open files; the handle table of the file area.
#include "FileObjects.h"
#include "PipeClient.h"
#include "../console/StdHandles.h"
#include "FolderNames.h"
#include "PathMap.h"

#include <qvplatform/trace.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qvp::file {
namespace {

// Open files by identity, for the share-mode checks between handles of this process.
struct OpenFile {
  // Kept as the caller asked for it, generic bits included, so the tests below look for both
  // generic and specific rights.
  DWORD access;
  DWORD share;
};
// One entry per open file object, keyed by device and inode, so two paths that lead to the same
// file meet in the same range. It is a multimap because compatible opens of one file coexist. Hold
// lock for every use of open.
struct ShareTable {
  std::mutex lock;
  std::multimap<std::pair<dev_t, ino_t>, OpenFile> open;
};

// Made at first use and never destroyed, so a file object released during static destruction still
// finds the table.
ShareTable& Shares() {
  static ShareTable* table = new ShareTable;
  return *table;
}

// Generic rights are not translated into specific ones anywhere here, so each mask names both
// forms. Append access alone counts as writing.
constexpr DWORD kReadAccess = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

// Checks both directions: the new open's access against what the other shares, then the other's
// access against what the new one shares. If a file is open for GENERIC_READ with only
// FILE_SHARE_READ, a GENERIC_WRITE open is refused by the second test, whatever it shares itself.
bool SharingAllows(DWORD access, DWORD share, const OpenFile& other) {
  if ((access & kReadAccess) && !(other.share & FILE_SHARE_READ)) return false;
  if ((access & kWriteAccess) && !(other.share & FILE_SHARE_WRITE)) return false;
  if ((access & DELETE) && !(other.share & FILE_SHARE_DELETE)) return false;
  if ((other.access & kReadAccess) && !(share & FILE_SHARE_READ)) return false;
  if ((other.access & kWriteAccess) && !(share & FILE_SHARE_WRITE)) return false;
  if ((other.access & DELETE) && !(share & FILE_SHARE_DELETE)) return false;
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The reference lasts as long as the caller's variable, so the descriptor stays open for the whole
// operation even if the handle is closed meanwhile.
CObjectRef<CFileObject> LookupFile(HANDLE handle) { return Lookup<CFileObject>(handle); }

}  // namespace

// Takes ownership of fd but does not register the open: the caller must already have put an entry
// with the same identity, access and share into the share table, because the destructor removes
// one.
CFileObject::CFileObject(int fd, DWORD access, DWORD share, bool canRead, bool canWrite, std::string path,
                         bool deleteOnClose, dev_t device, ino_t inode)
    : m_fd(fd),
      m_access(access),
      m_share(share),
      m_canRead(canRead),
      m_canWrite(canWrite),
      m_path(std::move(path)),
      m_deleteOnClose(deleteOnClose),
      m_device(device),
      m_inode(inode) {}

CFileObject::~CFileObject() {
  {
    ShareTable& shares = Shares();
    std::lock_guard<std::mutex> guard(shares.lock);
    auto range = shares.open.equal_range({m_device, m_inode});
    for (auto it = range.first; it != range.second; ++it) {
      // Entries with equal access and share are interchangeable, so any match will do. Exactly one
      // may go: with two identical opens, the other still needs its entry. The break also matters
      // because erase invalidates the iterator.
      if (it->second.access == m_access && it->second.share == m_share) {
        shares.open.erase(it);
        break;
      }
    }
  }
  if (m_deleteOnClose) unlink(m_path.c_str());
  close(m_fd);
}

// One second after the POSIX epoch gives (1 + 11644473600) * 10000000 = 116444736010000000 ticks.
// A time before 1970 also works, since the unsigned sum wraps back into range; remainders below
// 100 ns are dropped.
FILETIME ToFileTime(const struct timespec& time) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  ULONGLONG ticks = (static_cast<ULONGLONG>(time.tv_sec) + 11644473600ull) * 10000000ull +
                    static_cast<ULONGLONG>(time.tv_nsec) / 100u;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Only the owner's write bit decides read-only: mode 0444 gives ARCHIVE and READONLY, mode 0644
// gives ARCHIVE alone.
DWORD AttributesFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY | ((mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
  if (!S_ISREG(mode)) return FILE_ATTRIBUTE_SYSTEM;  // sockets, pipes, devices: not plain files
  return FILE_ATTRIBUTE_ARCHIVE | ((mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
}

}  // namespace qvp::file

using namespace qvp::file;

extern "C" {

// Works in a fixed order: map the name, translate access and disposition to open flags, settle the
// name's case, open, check sharing, and only then truncate and hand out a handle. The security
// attributes and the template handle are ignored.
HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                          DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  if (IsPipeName(fileName)) return OpenPipeClient(fileName, desiredAccess, shareMode);
  DWORD error = 0;
  std::string path = MapPathText(fileName, &error);
  if (path.empty()) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  // With neither right the file is still opened O_RDONLY, but both flags stay false, so ReadFile
  // and WriteFile refuse the handle while size queries work.
  const bool canRead = (desiredAccess & kReadAccess) != 0;
  const bool canWrite = (desiredAccess & kWriteAccess) != 0;
  int flags = O_CLOEXEC;
  if (canRead && canWrite)
    flags |= O_RDWR;
  else if (canWrite)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  // Append is the only write right here, so O_APPEND makes every write land at the end of the
  // file, wherever the file pointer stands.
  if (canWrite && !(desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) flags |= O_APPEND;
  // Marks the dispositions that succeed on an existing file and must then report
  // ERROR_ALREADY_EXISTS.
  bool mayExist = false;
  switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      mayExist = true;
      break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      mayExist = true;
      break;
    case TRUNCATE_EXISTING:
      if (!canWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      flags |= O_TRUNC;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // Truncation happens only after the share check, so it is done by hand below.
  const bool truncate = (flags & O_TRUNC) != 0;
  // Left in, this flag would empty a file that another handle holds, even when the share check
  // then refuses the open.
  flags &= ~O_TRUNC;
  // A file that may be created is looked up without regard to case first, so that an existing
  // one is opened rather than a second one made that differs only by case.
  const bool creates = (flags & O_CREAT) != 0;
  if (creates && (creationDisposition == CREATE_NEW ? FindCaseOfNew(path) : FindCase(path)) == CaseLookup::Ambiguous) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool existed = false;
  if (mayExist) {
    struct stat st {};
    // Must be asked before the open, since afterwards a file just created looks like one that was
    // there.
    existed = stat(path.c_str(), &st) == 0;
  }
  // A path found in another case before opens at once where nothing has changed since.
  if (!creates) KnownCase(path);
  int fd = open(path.c_str(), flags, 0600);
  // Saved at once, because later calls may overwrite errno.
  int openError = fd < 0 ? errno : 0;
  if (fd < 0 && !creates && RetryWithCase(path, openError)) {
    fd = open(path.c_str(), flags, 0600);
    openError = fd < 0 ? errno : 0;
  }
  if (openError == EISDIR) openError = EACCES;
  if (fd < 0) {
    SetLastError(qvp::Win32ErrorForPath(openError, path));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  // Asks the descriptor rather than the path, so the identity used for sharing is that of the file
  // really opened.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A folder opens only for its handle semantics, which nothing here needs.
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  {
    ShareTable& shares = Shares();
    // The check and the insertion share one hold of the lock; otherwise two conflicting opens
    // could both pass before either was registered.
    std::lock_guard<std::mutex> guard(shares.lock);
    auto range = shares.open.equal_range({st.st_dev, st.st_ino});
    for (auto it = range.first; it != range.second; ++it) {
      if (!SharingAllows(desiredAccess, shareMode, it->second)) {
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
    shares.open.emplace(std::make_pair(st.st_dev, st.st_ino), OpenFile{desiredAccess, shareMode});
  }
  // From here the object owns both the descriptor and the share entry, so later failures release
  // it instead of calling close.
  CFileObject* object = new CFileObject(fd, desiredAccess, shareMode, canRead, canWrite, path,
                                        (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0, st.st_dev, st.st_ino);
  if (truncate && ftruncate(fd, 0) != 0) {
    // Taken before Release, whose destructor makes system calls that can change errno.
    DWORD error = qvp::Win32ErrorFromErrno(errno);
    object->Release();
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = qvp::InsertHandle(object);
  if (handle == nullptr) {
    object->Release();
    return INVALID_HANDLE_VALUE;
  }
  // Set on success too: this is how the caller learns whether CREATE_ALWAYS or OPEN_ALWAYS found a
  // file.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read) *read = 0;
  BOOL standard = FALSE;
  // A true result means the handle was a standard one and the call is finished, with its outcome
  // in standard. Otherwise the handle is looked up as a file.
  if (!overlapped && qvp::console::ReadStandardHandle(handle, buffer, toRead, read, &standard)) return standard;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (!file->m_canRead) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && toRead != 0) return Fail(ERROR_NOACCESS);
  DWORD done = 0;
  // Repeats until the request is filled or the file ends. With 60 bytes left and 100 asked for,
  // the first read gives 60, the next 0, and the call succeeds with a count of 60.
  while (done < toRead) {
    ssize_t n = ::read(file->m_fd, static_cast<char*>(buffer) + done, toRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes transferred before the error are still reported.
      if (read) *read = done;
      return Fail(qvp::Win32ErrorFromErrno(errno));
    }
    if (n == 0) break;  // end of file: success with a short count
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  BOOL standard = FALSE;
  if (!overlapped && qvp::console::WriteStandardHandle(handle, buffer, toWrite, written, &standard)) return standard;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (!file->m_canWrite) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && toWrite != 0) return Fail(ERROR_NOACCESS);
  DWORD done = 0;
  while (done < toWrite) {
    ssize_t n = ::write(file->m_fd, static_cast<const char*>(buffer) + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure as well, since going round again without progress might never end.
    if (n <= 0) {
      if (written) *written = done;
      return Fail(n == 0 ? ERROR_DISK_FULL : qvp::Win32ErrorFromErrno(errno));
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

// Turns every move into an absolute target first, so overflow and negative results are caught
// before the final seek. At position 10, a FILE_CURRENT move of -20 gives -10 and fails with
// ERROR_NEGATIVE_SEEK.
BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD moveMethod) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  // An unknown method was given SEEK_END above, but is rejected here before that value is used.
  if (moveMethod > FILE_END) return Fail(ERROR_INVALID_PARAMETER);
  off_t base = 0;
  if (whence != SEEK_SET) {
    base = lseek(file->m_fd, 0, whence);
    if (base < 0) return Fail(qvp::Win32ErrorFromErrno(errno));
  }
  LONGLONG target = 0;
  if (__builtin_add_overflow(static_cast<LONGLONG>(base), distance.QuadPart, &target) || target < 0)
    return Fail(ERROR_NEGATIVE_SEEK);
  off_t position = lseek(file->m_fd, static_cast<off_t>(target), SEEK_SET);
  if (position < 0) return Fail(qvp::Win32ErrorFromErrno(errno));
  if (newPointer) newPointer->QuadPart = position;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE handle, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
  LARGE_INTEGER move;
  if (distanceHigh) {
    // The low half goes through DWORD so that its sign does not spread into the high half: high 0
    // with distance -1 means 4294967295, while high -1 with distance -10 means -10.
    move.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                          static_cast<DWORD>(distance));
  } else {
    move.QuadPart = distance;
  }
  LARGE_INTEGER position;
  if (!SetFilePointerEx(handle, move, &position, moveMethod)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) {
    *distanceHigh = position.HighPart;
  } else if (position.HighPart != 0) {
    // Without a high part the caller cannot see a position beyond 4 GB.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A low part of 0xFFFFFFFF equals INVALID_SET_FILE_POINTER; the caller tells them apart by the
  // ERROR_SUCCESS that SetFilePointerEx left behind.
  return position.LowPart;
}

BOOL WINAPI SetEndOfFile(HANDLE handle) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!file->m_canWrite) return Fail(ERROR_ACCESS_DENIED);
  // The current file pointer becomes the new size, so the file is cut there or, if the pointer is
  // past the end, extended with zeros.
  off_t position = lseek(file->m_fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->m_fd, position) != 0) return Fail(qvp::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (fstat(file->m_fd, &st) != 0) return Fail(qvp::Win32ErrorFromErrno(errno));
  size->QuadPart = st.st_size;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE handle, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.HighPart);
  // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE, so the cleared last error is
  // what marks success.
  SetLastError(ERROR_SUCCESS);
  return size.LowPart;
}

BOOL WINAPI FlushFileBuffers(HANDLE handle) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!file->m_canWrite) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(file->m_fd) != 0) return Fail(qvp::Win32ErrorFromErrno(errno));
  return TRUE;
}

}  // extern "C"
