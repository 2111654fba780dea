// Stops a settings store's writer inside its commit, so that a test can show what other threads
// do meanwhile. It is an SQLite file system over the default one, made the process's default:
// the settings library uses the same SQLite library in the process, so every connection opened
// afterwards goes through it. Once armed, the next sync of a write-ahead log or journal (a
// commit's) tells the test and waits until the test lets it go. Made once and kept for the
// process's life, as connections may outlive a test.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qvtest {

class CBlockingVfs {
 public:
  static CBlockingVfs& Instance() {
    static CBlockingVfs* instance = new CBlockingVfs();
    return *instance;
  }

  void Arm() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_armed = true;
    m_entered = false;
    m_released = false;
  }
  // True once a commit is held.
  bool WaitEntered(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, bound, [this] { return m_entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_armed = false;
    m_released = true;
    m_changed.notify_all();
  }

 private:
  // Our part of an open file; the default file system's part follows it.
  struct File {
    sqlite3_file base;
    bool held;  // a log or journal: its sync is a commit's
    sqlite3_file* Inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  CBlockingVfs() {
    m_inner = sqlite3_vfs_find(nullptr);
    m_vfs = *m_inner;
    m_vfs.zName = "qvtest-blocking";
    m_vfs.szOsFile = static_cast<int>(sizeof(File)) + m_inner->szOsFile;
    m_vfs.pAppData = this;
    m_vfs.xOpen = &Open;
    MakeMethods();
    sqlite3_vfs_register(&m_vfs, 1);
  }

  static CBlockingVfs& Of(sqlite3_vfs* vfs) { return *static_cast<CBlockingVfs*>(vfs->pAppData); }
  static File& Of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
  static const sqlite3_io_methods& Inner(sqlite3_file* file) { return *Of(file).Inner()->pMethods; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    CBlockingVfs& self = Of(vfs);
    File& own = Of(file);
    std::memset(&own, 0, sizeof(File));
    int rc = self.m_inner->xOpen(self.m_inner, name, own.Inner(), flags, outFlags);
    if (own.Inner()->pMethods == nullptr) return rc;
    own.held = (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
    own.base.pMethods = &Instance().m_methods;
    return rc;
  }

  static int Sync(sqlite3_file* file, int flags) {
    if (Of(file).held) Instance().Hold();
    return Inner(file).xSync(Of(file).Inner(), flags);
  }

  void Hold() {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_armed || m_entered) return;
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(guard, [this] { return m_released; });
  }

  void MakeMethods() {
    m_methods.iVersion = 3;
    m_methods.xClose = [](sqlite3_file* f) {
      int rc = Inner(f).xClose(Of(f).Inner());
      f->pMethods = nullptr;
      return rc;
    };
    m_methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Inner(f).xRead(Of(f).Inner(), b, n, o);
    };
    m_methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return Inner(f).xWrite(Of(f).Inner(), b, n, o);
    };
    m_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return Inner(f).xTruncate(Of(f).Inner(), s); };
    m_methods.xSync = &Sync;
    m_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return Inner(f).xFileSize(Of(f).Inner(), s); };
    m_methods.xLock = [](sqlite3_file* f, int l) { return Inner(f).xLock(Of(f).Inner(), l); };
    m_methods.xUnlock = [](sqlite3_file* f, int l) { return Inner(f).xUnlock(Of(f).Inner(), l); };
    m_methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return Inner(f).xCheckReservedLock(Of(f).Inner(), r);
    };
    m_methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return Inner(f).xFileControl(Of(f).Inner(), op, a);
    };
    m_methods.xSectorSize = [](sqlite3_file* f) { return Inner(f).xSectorSize(Of(f).Inner()); };
    m_methods.xDeviceCharacteristics = [](sqlite3_file* f) { return Inner(f).xDeviceCharacteristics(Of(f).Inner()); };
    m_methods.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
      return Inner(f).xShmMap(Of(f).Inner(), p, s, e, m);
    };
    m_methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return Inner(f).xShmLock(Of(f).Inner(), o, n, fl);
    };
    m_methods.xShmBarrier = [](sqlite3_file* f) { Inner(f).xShmBarrier(Of(f).Inner()); };
    m_methods.xShmUnmap = [](sqlite3_file* f, int d) { return Inner(f).xShmUnmap(Of(f).Inner(), d); };
    m_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return Inner(f).xFetch(Of(f).Inner(), o, n, p);
    };
    m_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return Inner(f).xUnfetch(Of(f).Inner(), o, p);
    };
  }

  sqlite3_vfs* m_inner;
  sqlite3_vfs m_vfs;
  sqlite3_io_methods m_methods{};
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_armed = false;
  bool m_entered = false;
  bool m_released = false;
};

}  // namespace qvtest
