// Modules: loading by Windows name or path, reference counts, handles from addresses, file names.
#include "LoaderInternal.h"

#include <qvplatform/config.h>
#include <qvplatform/trace.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using qvp::loader::EqualNoCase;
using qvp::loader::ToUtf16;
using qvp::loader::ToUtf8;

struct ObjectInfo {
  uintptr_t base = 0;
  size_t size = 0;
  std::string path;
  std::string name;  // as the dynamic linker has it
};

std::string ExecutablePath() {
  static const std::string path = [] {
    char* real = realpath("/proc/self/exe", nullptr);
    std::string p = real ? real : "";
    free(real);
    return p;
  }();
  return path;
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string p = real ? real : path;
  free(real);
  return p;
}

// The sealed in-memory copies that modules were loaded from, by the name the dynamic linker has
// for each ("/proc/<pid>/fd/N"), with the file each was copied from. A leaf lock: nothing of the
// dynamic linker is called under it, since object listings take it inside the linker's own lock.
//
// The copied file is held open for as long as its copy is listed: a file's device and inode
// number name it only while it exists, and the number of a deleted file goes to the next file made.
struct SealedCopy {
  std::string path;  // the file it was copied from
  dev_t device = 0;
  ino_t inode = 0;
  int source = -1;  // that file, open
};
struct SealedCopies {
  std::mutex lock;
  std::map<std::string, SealedCopy> byName;
};
SealedCopies& GetSealedCopies() {
  static SealedCopies* copies = new SealedCopies;
  return *copies;
}

bool SourceOfCopy(const std::string& name, std::string& path) {
  SealedCopies& copies = GetSealedCopies();
  std::lock_guard<std::mutex> guard(copies.lock);
  auto it = copies.byName.find(name);
  if (it == copies.byName.end()) return false;
  path = it->second.path;
  return true;
}

// Whether the object of linker name `name` maps the file now at `path`: always for one mapped
// from its file, for one loaded from a copy only while `path` still leads to the file copied.
bool MapsFileNowAt(const std::string& name, const std::string& path) {
  dev_t device = 0;
  ino_t inode = 0;
  {
    SealedCopies& copies = GetSealedCopies();
    std::lock_guard<std::mutex> guard(copies.lock);
    auto it = copies.byName.find(name);
    if (it == copies.byName.end()) return true;
    device = it->second.device;
    inode = it->second.inode;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The name of a copy of the file `device`/`inode` that a module was loaded from; false when none.
bool CopyOfSource(dev_t device, ino_t inode, std::string& name) {
  SealedCopies& copies = GetSealedCopies();
  std::lock_guard<std::mutex> guard(copies.lock);
  for (const auto& entry : copies.byName) {
    if (entry.second.device == device && entry.second.inode == inode) {
      name = entry.first;
      return true;
    }
  }
  return false;
}

int CollectObject(dl_phdr_info* info, size_t, void* context) {
  auto* list = static_cast<std::vector<ObjectInfo>*>(context);
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    low = std::min<uintptr_t>(low, ph.p_vaddr);
    high = std::max<uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
  }
  if (high == 0) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  ObjectInfo object;
  object.base = (info->dlpi_addr + low) & ~static_cast<uintptr_t>(page - 1);
  object.size = info->dlpi_addr + high - object.base;
  const char* name = info->dlpi_name;
  object.name = name != nullptr ? name : "";
  if (list->empty() && (name == nullptr || name[0] == '\0')) {
    object.path = ExecutablePath();
  } else if (name != nullptr && name[0] == '/') {
    if (!SourceOfCopy(object.name, object.path)) object.path = RealPath(name);
  } else {
    return 0;  // the kernel's virtual object has no file
  }
  list->push_back(std::move(object));
  return 0;
}

// Every object of the process that the dynamic linker has mapped, the executable first.
std::vector<ObjectInfo> ListObjects() {
  std::vector<ObjectInfo> list;
  dl_iterate_phdr(CollectObject, &list);
  return list;
}

bool FindObjectByAddress(uintptr_t address, ObjectInfo& out) {
  for (ObjectInfo& object : ListObjects()) {
    if (address >= object.base && address < object.base + object.size) {
      out = std::move(object);
      return true;
    }
  }
  return false;
}

bool FindObjectByBase(uintptr_t base, ObjectInfo& out) { return FindObjectByAddress(base, out) && out.base == base; }

struct Module {
  void* dl = nullptr;  // null for a data file
  int fd = -1;         // the open file it was mapped from, which its mapped name names
  std::string path;
  long refs = 0;
  bool pinned = false;
  std::vector<uint8_t> resources;  // a data file's resource table
};

struct Table {
  std::mutex lock;
  std::map<uintptr_t, Module> modules;
};

Table& GetTable() {
  static Table* table = new Table;
  return *table;
}

bool IsDataFileHandle(HMODULE module) { return (reinterpret_cast<uintptr_t>(module) & 1) != 0; }

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "name.dll" is "name.so"; a name without an extension gets ".so" (Windows adds ".dll"), a
// trailing dot means no extension at all.
std::string ModuleFileName(std::string name) {
  size_t slash = name.find_last_of("/\\");
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  size_t dot = last.find_last_of('.');
  if (!last.empty() && last.back() == '.') {
    name.pop_back();
  } else if (dot == std::string::npos) {
    name += ".so";
  } else if (EqualNoCase(last.substr(dot), ".dll")) {
    name.replace(name.size() - 4, 4, ".so");
  }
  return name;
}

bool HasFolder(const std::string& name) { return name.find_first_of("/\\") != std::string::npos; }

// The file a module name stands for: a path is mapped; a bare name is first a module already
// loaded under that file name, then a file in the executable's folder, the platform layer's
// folder or the system folder.
std::string ResolveModuleFile(const std::string& requested, bool* alreadyLoaded) {
  *alreadyLoaded = false;
  std::string name = ModuleFileName(requested);
  if (HasFolder(name)) {
    std::string posix = qvp::loader::MapToPosix(name);
    return posix.empty() ? std::string() : qvp::loader::FindFileNoCase(posix);
  }
  for (const ObjectInfo& object : ListObjects()) {
    if (EqualNoCase(BaseName(object.path), name)) {
      *alreadyLoaded = true;
      return object.path;
    }
  }
  std::string exe = ExecutablePath();
  const std::string folders[] = {exe.substr(0, exe.find_last_of('/')), qvp::GetPlatformLibraryFolder(),
                                 qvp::GetConfigFolder(qvp::ConfigKey::SystemDir)};
  for (const std::string& folder : folders) {
    std::string found = qvp::loader::FindFileNoCase(folder + "/" + name);
    if (!found.empty()) return found;
  }
  return {};
}

DWORD ErrorOfFailedOpen(const char* text) {
  std::string message = text ? text : "";
  if (message.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (message.find("invalid ELF header") != std::string::npos || message.find("file too short") != std::string::npos ||
      message.find("wrong ELF class") != std::string::npos || message.find("ELF file") != std::string::npos)
    return ERROR_BAD_EXE_FORMAT;
  return ERROR_MOD_NOT_FOUND;
}

// Traces why the dynamic linker did not open `path` and sets the last error for it.
void FailedOpen(const std::string& path) {
  const char* why = dlerror();
  DWORD error = ErrorOfFailedOpen(why);
  QVP_TRACE(TRACE_LEVEL_ERROR, 1, (std::string("LoadLibraryExW: ") + path + ": " + (why ? why : "?")).c_str());
  SetLastError(error);
}

// The start of the object mapped from `path` (which a reference of ours keeps mapped), or 0. An
// object mapped from an open file is also found by its own name.
uintptr_t BaseOfMappedPath(const std::string& path) {
  const std::vector<ObjectInfo> objects = ListObjects();
  // The linker's own name first: a module loaded from a copy has the path of the file copied,
  // which may lead to another file by now.
  for (const ObjectInfo& object : objects)
    if (object.name == path) return object.base;
  for (const ObjectInfo& object : objects)
    if (object.path == path) return object.base;
  return 0;
}

// A new reference of the dynamic linker on an object that is already mapped.
void* ReferenceMappedObject(const std::string& path, int extraFlags = 0) {
  if (path == ExecutablePath()) return dlopen(nullptr, RTLD_NOW);
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | extraFlags);
}

// Adds one reference to the module at `base` (mapped already, `dl` a fresh reference of the
// dynamic linker on it, given over to the table or closed). A module new to the table takes `fd`,
// the open file it was mapped from, when there is one (*tookFd).
HMODULE AddReference(uintptr_t base, void* dl, const std::string& path, bool pin, int fd = -1,
                     bool* tookFd = nullptr) {
  void* surplus = nullptr;
  {
    Table& table = GetTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.modules.find(base);
    if (it == table.modules.end()) {
      Module module;
      module.dl = dl;
      module.fd = fd;
      module.path = path;
      module.refs = 1;
      module.pinned = pin;
      table.modules.emplace(base, std::move(module));
      if (tookFd != nullptr) *tookFd = fd >= 0;
    } else {
      ++it->second.refs;
      it->second.pinned = it->second.pinned || pin;
      surplus = dl;
    }
  }
  if (surplus != nullptr) dlclose(surplus);  // outside the lock: it may run other modules' code
  return reinterpret_cast<HMODULE>(base);
}

HMODULE LoadImage(const std::string& file, bool pin) {
  std::string path = RealPath(file);
  std::string linkerName = path;  // a module loaded from a copy of the file has the copy's name
  bool isMapped = false;
  for (const ObjectInfo& object : ListObjects()) {
    if (object.path != path || !MapsFileNowAt(object.name, path)) continue;
    isMapped = true;
    if (!object.name.empty()) linkerName = object.name;
  }
  // The executable cannot be opened again by path; an object mapped already only gains a reference.
  void* dl = isMapped ? ReferenceMappedObject(linkerName) : nullptr;
  if (dl == nullptr) {
    linkerName = path;
    dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (dl == nullptr) {
    FailedOpen(path);
    return nullptr;
  }
  if (pin) dlopen(linkerName.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  // Not the listed one: it may have been unloaded and mapped again since.
  uintptr_t base = BaseOfMappedPath(linkerName);
  if (base == 0) {
    dlclose(dl);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return AddReference(base, dl, path, pin);
}

HMODULE LoadDataFile(const std::string& file) {
  std::string path = RealPath(file);
  std::vector<uint8_t> resources;
  if (!qvp::loader::ReadResourceSectionFromFile(path, resources)) {
    if (GetLastError() != ERROR_RESOURCE_DATA_NOT_FOUND) return nullptr;
    resources.clear();
  }
  resources.reserve(resources.size() + 8);  // a distinct, even address even for an empty table
  if (resources.capacity() == 0) return nullptr;
  uintptr_t key = reinterpret_cast<uintptr_t>(resources.data()) | 1;
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  Module module;
  module.path = path;
  module.refs = 1;
  module.resources = std::move(resources);
  table.modules.emplace(key, std::move(module));
  return reinterpret_cast<HMODULE>(key);
}

// The name of an open file of this process. By the process's number, not "self": helpers that run
// as tasks of their own (the leak checker's) read the dynamic linker's names too.
std::string DescriptorPath(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

// The file of a module mapped from an open file is closed once nothing maps it any more: while
// something does, its mapped name leads to it, and a new file under that number would be taken
// for the module.
void ReleaseMappedFile(int fd) {
  if (fd < 0) return;
  std::string name = DescriptorPath(fd);
  for (const ObjectInfo& object : ListObjects())
    if (object.name == name) return;
  int source = -1;
  {
    SealedCopies& copies = GetSealedCopies();
    std::lock_guard<std::mutex> guard(copies.lock);
    auto it = copies.byName.find(name);
    if (it != copies.byName.end()) {
      source = it->second.source;
      copies.byName.erase(it);
    }
  }
  if (source >= 0) close(source);
  close(fd);
}

// The object that already maps the file `st` describes, found by the file's identity in the
// process's mappings (its path may lead elsewhere by now).
bool FindObjectMappingFile(const struct stat& st, ObjectInfo& out) {
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[8] = {};
    if (sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &inode) == 7 &&
        inode == st.st_ino && major == major(st.st_dev) && minor == minor(st.st_dev))
      found = FindObjectByAddress(start, out);
  }
  fclose(maps);
  return found;
}

// Loads from open files one at a time, so that no file is mapped under two names by them.
std::mutex& OpenImageLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Maps the open file `fd` (opened by `path`) as a module and adds a reference; *tookFd when the
// platform keeps the descriptor. The dynamic linker names an object mapped from an open file by
// that file's name ("/proc/<pid>/fd/N"), and keeps every name an object was asked for: the number
// must never come to name another file while it may still be taken for this one. So a file mapped
// already is referenced under the name it has, a new object keeps its descriptor while it is
// mapped, and a descriptor whose name joined an object mapped meanwhile by its path stays open.
//
// `fd` is a sealed copy of the file `source` describes, `sourceFd` that file open: a module loaded
// from that file by its path, or from an earlier copy of it, is the module already and gains a
// reference. A new copy's module keeps `sourceFd` (*tookSource).
HMODULE LoadOpenImage(int fd, const std::string& path, const struct stat& source, int sourceFd, bool* tookFd,
                      bool* tookSource) {
  *tookFd = false;
  *tookSource = false;
  std::lock_guard<std::mutex> guard(OpenImageLock());
  ObjectInfo mapped;
  std::string loaded;
  if (FindObjectMappingFile(source, mapped)) {
    loaded = mapped.name.empty() ? mapped.path : mapped.name;
  } else {
    CopyOfSource(source.st_dev, source.st_ino, loaded);
  }
  if (!loaded.empty()) {
    void* dl = ReferenceMappedObject(loaded);
    const uintptr_t base = dl != nullptr ? BaseOfMappedPath(loaded) : 0;
    if (base != 0) return AddReference(base, dl, path, false);
    if (dl != nullptr) dlclose(dl);
  }
  std::string name = DescriptorPath(fd);
  void* dl = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    FailedOpen(path);
    return nullptr;
  }
  link_map* map = nullptr;
  uintptr_t base = 0;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    for (const ObjectInfo& object : ListObjects())
      if (object.name == map->l_name) base = object.base;
  }
  const bool fresh = base != 0 && name == map->l_name;
  if (!fresh) *tookFd = true;  // its name may now stand for that object: kept open for good
  if (base == 0) {
    dlclose(dl);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (fresh) {
    SealedCopies& copies = GetSealedCopies();
    std::lock_guard<std::mutex> copiesGuard(copies.lock);
    SealedCopy& entry = copies.byName[name];
    if (entry.source >= 0) close(entry.source);
    entry = SealedCopy{path, source.st_dev, source.st_ino, sourceFd};
    *tookSource = true;
  }
  bool kept = false;
  HMODULE module = AddReference(base, dl, path, false, fresh ? fd : -1, &kept);
  *tookFd = *tookFd || kept;
  return module;
}

// A copy of the open file `source` in memory, sealed against every change, positioned at its
// start; -1 when it cannot be made. Its mode tells what the file's tells a check of who may
// change it: the file's permission bits, and writable by others when another user owns it.
int SealedCopyOf(int source, const struct stat& st, const std::string& path) {
  int copy = memfd_create(BaseName(path).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(copy, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    if (!ok) break;
  }
  mode_t mode = st.st_mode & 0777;
  if (st.st_uid != geteuid() && st.st_uid != 0) mode |= S_IWOTH;
  ok = ok && fchmod(copy, mode) == 0 &&
       fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0 &&
       lseek(copy, 0, SEEK_SET) == 0;
  if (!ok) {
    close(copy);
    return -1;
  }
  return copy;
}

// The module files that threads hold open for a check and a load: the copy, and the file copied
// (so that its device and inode number stay its own until the load).
struct OpenFile {
  std::thread::id thread;
  std::string path;
  int fd;
  int source;
};
struct OpenFiles {
  std::mutex lock;
  std::map<const qvp::CModuleFile*, OpenFile> files;
};
OpenFiles& GetOpenFiles() {
  static OpenFiles* files = new OpenFiles;
  return *files;
}

// The system libraries that Windows maps into every process.
void EnsureSystemModules() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string folder = qvp::GetConfigFolder(qvp::ConfigKey::SystemDir);
    for (const char* name : {"ntdll.so", "kernel32.so"}) {
      std::string file = qvp::loader::FindFileNoCase(folder + "/" + name);
      if (!file.empty()) LoadImage(file, true);
    }
  });
}

bool ModulePath(HMODULE module, std::string& path) {
  if (module == nullptr) {
    path = ExecutablePath();
    return true;
  }
  uintptr_t key = reinterpret_cast<uintptr_t>(module);
  {
    Table& table = GetTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.modules.find(key);
    if (it != table.modules.end()) {
      path = it->second.path;
      return true;
    }
  }
  ObjectInfo object;
  if (IsDataFileHandle(module) || !FindObjectByBase(key, object)) return false;
  path = object.path;
  return true;
}

std::string DescriptorPath(int fd);

// The name that a new reference of the dynamic linker on the module is taken by: its path, or for
// a module mapped from an open file, the name of that file, which its path may no longer lead to.
bool LinkerName(HMODULE module, std::string& name) {
  {
    Table& table = GetTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.modules.find(reinterpret_cast<uintptr_t>(module));
    if (it != table.modules.end() && it->second.fd >= 0) {
      name = DescriptorPath(it->second.fd);
      return true;
    }
  }
  return ModulePath(module, name);
}

HMODULE FindLoadedModule(LPCWSTR moduleName) {
  if (moduleName == nullptr) {
    std::vector<ObjectInfo> objects = ListObjects();
    return objects.empty() ? nullptr : reinterpret_cast<HMODULE>(objects.front().base);
  }
  std::string name = ModuleFileName(ToUtf8(moduleName));
  std::string wanted;
  if (HasFolder(name)) {
    wanted = qvp::loader::MapToPosix(name);
    if (wanted.empty()) return nullptr;
    wanted = RealPath(wanted);
  }
  for (const ObjectInfo& object : ListObjects()) {
    bool match = wanted.empty() ? EqualNoCase(BaseName(object.path), name) : object.path == wanted;
    if (match) return reinterpret_cast<HMODULE>(object.base);
  }
  return nullptr;
}

DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (size == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < size) {
    memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
  }
  memcpy(buffer, text.data(), (size - 1) * sizeof(WCHAR));
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace

namespace qvp {

std::vector<ModuleEntry> GetLoadedModules() {
  std::vector<ModuleEntry> modules;
  for (const ObjectInfo& object : ListObjects())
    modules.push_back({reinterpret_cast<HMODULE>(object.base), object.size, loader::MapFromPosix(object.path)});
  return modules;
}

HMODULE ModuleFromAddress(const void* address) {
  ObjectInfo object;
  if (address == nullptr || !FindObjectByAddress(reinterpret_cast<uintptr_t>(address), object)) return nullptr;
  return reinterpret_cast<HMODULE>(object.base);
}

std::string ModuleFilePathFromAddress(const void* address) {
  ObjectInfo object;
  if (address == nullptr || !FindObjectByAddress(reinterpret_cast<uintptr_t>(address), object)) return {};
  return object.path;
}

std::string ResolveModuleFilePath(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == 0) return {};
  bool alreadyLoaded = false;
  return ResolveModuleFile(ToUtf8(fileName), &alreadyLoaded);
}

CModuleFile::~CModuleFile() { Close(); }

BOOL CModuleFile::Open(LPCWSTR fileName) {
  Close();
  std::string path = ResolveModuleFilePath(fileName);
  int source = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (source >= 0 && (fstat(source, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(source);
    source = -1;
  }
  if (source < 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // What is checked and then loaded is a copy no one can change: the file itself may be written
  // to in between by anyone who may write it.
  const int fd = SealedCopyOf(source, st, path);
  if (fd < 0) {
    const int error = errno;  // memory refused, most likely: it tells which
    close(source);
    QVP_TRACE(TRACE_LEVEL_ERROR, 3,
              ("module file " + path + ": no sealed copy can be made (errno " + std::to_string(error) + ")").c_str());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  m_device = st.st_dev;
  m_inode = st.st_ino;
  OpenFiles& files = GetOpenFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  files.files[this] = OpenFile{std::this_thread::get_id(), path, fd, source};
  m_fd = fd;
  m_path = path;
  return TRUE;
}

HMODULE CModuleFile::Load() {
  if (m_fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  EnsureSystemModules();
  // The file copied goes to the copy's listing with a new module, else it is closed now.
  int sourceFd = -1;
  {
    OpenFiles& files = GetOpenFiles();
    std::lock_guard<std::mutex> guard(files.lock);
    auto it = files.files.find(this);
    if (it != files.files.end()) std::swap(sourceFd, it->second.source);
  }
  bool tookFd = false;
  bool tookSource = false;
  struct stat source {};
  source.st_dev = static_cast<dev_t>(m_device);
  source.st_ino = static_cast<ino_t>(m_inode);
  HMODULE module = LoadOpenImage(m_fd, RealPath(m_path), source, sourceFd, &tookFd, &tookSource);
  DWORD error = GetLastError();
  if (!tookSource && sourceFd >= 0) close(sourceFd);
  if (tookFd) {
    OpenFiles& files = GetOpenFiles();
    std::lock_guard<std::mutex> guard(files.lock);
    files.files.erase(this);
    m_fd = -1;
  }
  Close();
  SetLastError(error);
  return module;
}

void CModuleFile::Close() {
  int source = -1;
  {
    OpenFiles& files = GetOpenFiles();
    std::lock_guard<std::mutex> guard(files.lock);
    auto it = files.files.find(this);
    if (it != files.files.end()) {
      source = it->second.source;
      files.files.erase(it);
    }
  }
  if (source >= 0) close(source);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_path.clear();
}

int OpenModuleFileForReading(const std::string& path) {
  {
    OpenFiles& files = GetOpenFiles();
    std::lock_guard<std::mutex> guard(files.lock);
    for (const auto& entry : files.files) {
      const OpenFile& file = entry.second;
      if (file.thread == std::this_thread::get_id() && file.path == path) return fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    }
  }
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

namespace loader {

bool IsDataFileModule(HMODULE module) { return IsDataFileHandle(module); }

Span DataFileResources(HMODULE module) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.modules.find(reinterpret_cast<uintptr_t>(module));
  if (it == table.modules.end() || it->second.dl != nullptr) return {};
  return {it->second.resources.data(), it->second.resources.size()};
}

}  // namespace loader
}  // namespace qvp

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  if (fileName == nullptr || fileName[0] == 0 || file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  EnsureSystemModules();
  bool alreadyLoaded = false;
  std::string path = ResolveModuleFile(ToUtf8(fileName), &alreadyLoaded);
  if (path.empty()) {
    QVP_TRACE(TRACE_LEVEL_INFORMATION, 2, ("LoadLibraryExW: not found: " + ToUtf8(fileName)).c_str());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const DWORD dataFlags =
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if ((flags & dataFlags) != 0 && !alreadyLoaded) return LoadDataFile(path);
  return LoadImage(path, false);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uintptr_t key = reinterpret_cast<uintptr_t>(module);
  void* toClose = nullptr;
  int fd = -1;
  {
    Table& table = GetTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.modules.find(key);
    if (it != table.modules.end()) {
      if (it->second.pinned) return TRUE;
      if (--it->second.refs > 0) return TRUE;
      toClose = it->second.dl;
      fd = it->second.fd;
      table.modules.erase(it);
      if (toClose == nullptr) return TRUE;  // a data file
    }
  }
  if (toClose != nullptr) {
    dlclose(toClose);  // outside the lock: destructors may call the loader
    ReleaseMappedFile(fd);
    return TRUE;
  }
  ObjectInfo object;
  if (!IsDataFileHandle(module) && FindObjectByBase(key, object)) return TRUE;  // mapped at start-up
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
  if (procName == nullptr || reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (module == nullptr || IsDataFileHandle(module)) {
    SetLastError(module == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  std::string name;
  if (!LinkerName(module, name)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* dl = ReferenceMappedObject(name);
  if (dl == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(dl, procName);
  dlclose(dl);
  // Only the module's own exports: dlsym also searches the libraries it depends on.
  if (symbol == nullptr || qvp::ModuleFromAddress(symbol) != module) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
  EnsureSystemModules();
  HMODULE module = FindLoadedModule(moduleName);
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return module;
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & ~known) != 0 ||
      (flags & (GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) ==
          (GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnsureSystemModules();
  HMODULE found = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0 ? qvp::ModuleFromAddress(moduleName)
                                                                        : FindLoadedModule(moduleName);
  if (found == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
    std::string path;
    std::string name;
    if (!ModulePath(found, path) || !LinkerName(found, name)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    const bool pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    void* dl = ReferenceMappedObject(name, pin ? RTLD_NODELETE : 0);
    if (dl != nullptr && BaseOfMappedPath(name) != reinterpret_cast<uintptr_t>(found)) {
      dlclose(dl);  // unloaded (and perhaps mapped elsewhere) since it was found
      dl = nullptr;
    }
    if (dl == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    AddReference(reinterpret_cast<uintptr_t>(found), dl, path, pin);
  }
  *module = found;
  return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::string path;
  if (!ModulePath(module, path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyOut(qvp::loader::MapFromPosix(path), fileName, size);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  std::u16string folder = qvp::loader::MapFromPosix(qvp::GetConfigFolder(qvp::ConfigKey::SystemDir));
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  if (buffer == nullptr || size <= folder.size()) return static_cast<UINT>(folder.size() + 1);
  memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(folder.size());
}
}
