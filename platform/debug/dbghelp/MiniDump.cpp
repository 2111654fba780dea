// MiniDumpWriteDump: a writer of the minidump file format for the own process.
//
// The dump holds the system information, the process id, one thread (the one of the exception
// information, with its context, or else the calling thread as it is inside this call) with its
// stack, the module list with each module's build id as a CodeView record, the memory list, and,
// when asked, the exception, the unloaded-module list and every readable region. Threads other than
// the reporting one have no context that this process could read, so they are not listed.
//
// The system-information platform id is the one minidump readers use for Linux (0x8201), so that
// a debugger treats the modules as the ELF files they are.
#include "DbgHelpInternal.h"

#include <qvplatform/file.h>
#include <qvplatform/loader.h>
#include <qvplatform/nls.h>

#include <cpuid.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

// The dump names a Linux system, whose readers take the exception code of a fault as the signal
// that raised it; codes of other exceptions are written as they are.
uint32_t ExceptionCodeForDump(DWORD code) {
  // An access violation is thus written as 11, SIGSEGV's number on Linux.
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return SIGSEGV;
    case EXCEPTION_IN_PAGE_ERROR: return SIGBUS;
    case EXCEPTION_ILLEGAL_INSTRUCTION: return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION: return SIGFPE;
    default: return code;
  }
}

constexpr DWORD kPlatformLinux = 0x8201;
constexpr DWORD kCodeViewPdb70 = 0x53445352;  // "RSDS"
// StackOf counts the limit from the stack pointer upwards, so a deeper stack loses its oldest
// frames, not the newest.
constexpr size_t kMaxStackBytes = 8u << 20;
constexpr size_t kMaxFullMemoryRegion = 1ull << 30;  // larger ones are sanitizer reservations

// The dump as it grows in memory. It is written from its first byte, so an index into m_bytes is
// also the offset (RVA) that records in the file refer to. Numbers go in with the host's byte
// order, little-endian on x86-64. The Patch methods overwrite bytes that must already exist, which
// allows a field to be reserved before its value is known.
class CDumpBuffer {
 public:
  size_t Size() const { return m_bytes.size(); }
  void Put8(uint8_t v) { m_bytes.push_back(v); }
  void Put16(uint16_t v) { PutBytes(&v, 2); }
  void Put32(uint32_t v) { PutBytes(&v, 4); }
  void Put64(uint64_t v) { PutBytes(&v, 8); }
  void PutBytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + n);
  }
  void PutZeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); }
  void Align(size_t n) {
    while (m_bytes.size() % n) m_bytes.push_back(0);
  }
  void Patch32(size_t at, uint32_t v) { memcpy(&m_bytes[at], &v, 4); }
  void Patch64(size_t at, uint64_t v) { memcpy(&m_bytes[at], &v, 8); }
  const uint8_t* Data() const { return m_bytes.data(); }

  // A MINIDUMP_STRING (byte length, UTF-16 text, terminator); its offset.
  uint32_t PutString(const std::string& utf8) {
    Align(4);
    const uint32_t at = static_cast<uint32_t>(Size());
    std::u16string text(qvp::Utf8ToUtf16(utf8.data(), utf8.size(), nullptr, 0), u'\0');
    qvp::Utf8ToUtf16(utf8.data(), utf8.size(), text.data(), text.size());
    // The length leaves out the terminator: "ab" is stored as the number 4, four bytes of text and
    // two zero bytes.
    Put32(static_cast<uint32_t>(text.size() * 2));
    PutBytes(text.data(), text.size() * 2);
    Put16(0);
    return at;
  }

 private:
  std::vector<uint8_t> m_bytes;
};

// A byte count and offset in the dump; PutLocation writes them in this order, size first.
struct CLocation {
  uint32_t size = 0;
  uint32_t rva = 0;
};

struct CModule {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string path;
  std::vector<uint8_t> buildId;
};

// Reads own memory through the kernel, so that unmapped pages or pages a sanitizer watches are
// no fault; the number of bytes read from the start.
size_t ReadOwnMemory(uint64_t address, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    iovec local{static_cast<char*>(buffer) + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    // A short count moves the start forward and the rest is asked for again. An error or an empty
    // read ends the loop, and the bytes obtained so far stand.
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Walks the notes of each PT_NOTE segment in the mapped image until the GNU build id turns up; the
// result is empty when the object carries none.
std::vector<uint8_t> BuildIdOf(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
    size_t left = ph.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      memcpy(&note, p, sizeof note);
      // Name and descriptor are each padded to four bytes, while the header holds their unpadded
      // sizes. A 4-byte name with a 20-byte id makes a step of 12 + 4 + 20 = 36 bytes; a 5-byte
      // name would take up 8.
      const size_t nameSize = (note.n_namesz + 3u) & ~3u;
      const size_t descSize = (note.n_descsz + 3u) & ~3u;
      // A note that claims more than the segment has left ends the search in this segment, before
      // its contents are read.
      if (sizeof note + nameSize + descSize > left) break;
      const uint8_t* name = p + sizeof note;
      // Note types are numbered separately for each owner, so the type counts only together with
      // the name "GNU", whose terminator is the fourth byte.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(name, "GNU", 4) == 0)
        return std::vector<uint8_t>(name + nameSize, name + nameSize + note.n_descsz);
      p += sizeof note + nameSize + descSize;
      left -= sizeof note + nameSize + descSize;
    }
  }
  return {};
}

// The build id of the loaded object whose image starts at `base`.
std::vector<uint8_t> BuildIdAt(uint64_t base) {
  struct CSearch {
    uint64_t base;
    std::vector<uint8_t> id;
  } search{base, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* context) {
        auto* s = static_cast<CSearch*>(context);
        uint64_t low = UINT64_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD)
            low = std::min<uint64_t>(low, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        // The lowest loaded segment, rounded down to its page, is taken as the image start: with
        // 4096-byte pages, 0x7f0000001040 becomes 0x7f0000001000. Returning 0 goes on to the next
        // object, 1 stops the iteration.
        if (low == UINT64_MAX || (low & ~(page - 1)) != s->base) return 0;
        s->id = BuildIdOf(info);
        return 1;
      },
      &search);
  return search.id;
}

// The loader's modules with their file-system paths and build ids.
std::vector<CModule> ListModules() {
  std::vector<CModule> modules;
  for (const qvp::ModuleEntry& entry : qvp::GetLoadedModules()) {
    CModule module;
    module.base = reinterpret_cast<uint64_t>(entry.module);
    module.size = entry.size;
    DWORD error = 0;
    module.path = qvp::MapPath(entry.path.c_str(), &error);
    // A module whose path has no file-system form is left out of the dump, as its name, time stamp
    // and version are taken from that path.
    if (module.path.empty()) continue;
    module.buildId = BuildIdAt(module.base);
    modules.push_back(std::move(module));
  }
  return modules;
}

// One line of the process's memory map; start belongs to the region, end is the first address
// after it.
struct CRegion {
  uint64_t start = 0;
  uint64_t end = 0;
  bool readable = false;
  std::string name;
};

// An unreadable map gives an empty list, which callers see as no stack and no full memory.
std::vector<CRegion> ReadMaps() {
  std::vector<CRegion> regions;
  FILE* f = fopen("/proc/self/maps", "re");
  if (f == nullptr) return regions;
  char line[4352];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    int nameAt = 0;
    // Start, end and permissions are the three counted conversions. The starred ones skip offset,
    // device and inode, and %n, which is not counted, stores the column where the name begins. For
    // an anonymous region the name comes out empty.
    if (sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &nameAt) < 3) continue;
    CRegion region{start, end, perms[0] == 'r', std::string(line + nameAt)};
    while (!region.name.empty() && (region.name.back() == '\n' || region.name.back() == ' ')) region.name.pop_back();
    regions.push_back(std::move(region));
  }
  fclose(f);
  return regions;
}

// The stack bytes of a thread from its stack pointer (less the red zone) to the end of its mapping.
std::vector<uint8_t> StackOf(uint64_t rsp, uint64_t& start) {
  start = rsp >= 128 ? rsp - 128 : 0;
  // Stays equal to start when no region holds the address, which makes the stack empty.
  uint64_t end = start;
  for (const CRegion& region : ReadMaps()) {
    if (start >= region.start && start < region.end) {
      end = std::min<uint64_t>(region.end, start + kMaxStackBytes);
      break;
    }
  }
  std::vector<uint8_t> bytes(end - start);
  // Shrinks the buffer to what could be read, so the recorded stack size matches real bytes.
  bytes.resize(ReadOwnMemory(start, bytes.data(), bytes.size()));
  return bytes;
}

void PutLocation(CDumpBuffer& out, CLocation location) {
  out.Put32(location.size);
  out.Put32(location.rva);
}

// Appends the system-information record field by field in the order of the file format; csdRva
// must be the offset of a string already in the buffer.
void PutSystemInfo(CDumpBuffer& out, uint32_t csdRva) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(0, &eax, &ebx, &ecx, &edx);
  // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order: "Genu", "ineI",
  // "ntel".
  const uint32_t vendor[3] = {ebx, edx, ecx};
  unsigned version = 0, features = 0, amd = 0;
  __get_cpuid(1, &version, &ebx, &ecx, &features);
  unsigned e2 = 0, e3 = 0, e4 = 0;
  if (__get_cpuid(0x80000001u, &e2, &e3, &amd, &e4) == 0) amd = 0;
  unsigned family = (version >> 8) & 0xF, model = (version >> 4) & 0xF;
  // The extended family counts only when the base family is 15, the extended model here from
  // family 6 up. Version 0x000906EA gives family 6, model 0x9E and stepping 0xA, written below as
  // revision 0x9E0A. Version 0x00870F10 gives family 0xF + 8 = 0x17 and model 0x71.
  if (family == 0xF) family += (version >> 20) & 0xFF;
  if (family >= 6) model += ((version >> 16) & 0xF) << 4;

  utsname names{};
  uname(&names);
  unsigned major = 0, minor = 0, build = 0;
  // A release such as "6.1.0-18" gives 6, 1 and 0; parts that do not parse stay 0.
  sscanf(names.release, "%u.%u.%u", &major, &minor, &build);

  out.Put16(PROCESSOR_ARCHITECTURE_AMD64);
  out.Put16(static_cast<uint16_t>(family));
  out.Put16(static_cast<uint16_t>((model << 8) | (version & 0xF)));
  // The field is one byte wide, so 300 processors are written as 255.
  out.Put8(static_cast<uint8_t>(std::min<long>(sysconf(_SC_NPROCESSORS_ONLN), 255)));
  out.Put8(1);  // workstation
  out.Put32(major);
  out.Put32(minor);
  out.Put32(build);
  out.Put32(kPlatformLinux);
  out.Put32(csdRva);
  out.Put16(0);  // suite mask
  out.Put16(0);
  out.PutBytes(vendor, sizeof vendor);
  out.Put32(version);
  out.Put32(features);
  out.Put32(amd);
}

std::string SystemText() {
  utsname names{};
  uname(&names);
  return std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
}

// VS_FIXEDFILEINFO of the module's version resource, zeros but the signature when it has none.
void PutFixedFileInfo(CDumpBuffer& out, const std::string& path) {
  VS_FIXEDFILEINFO info{};
  info.dwSignature = 0xFEEF04BDu;
  std::u16string wide(qvp::Utf8ToUtf16(path.data(), path.size(), nullptr, 0), u'\0');
  qvp::Utf8ToUtf16(path.data(), path.size(), wide.data(), wide.size());
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &handle);
  if (size != 0) {
    std::vector<uint8_t> block(size);
    void* fixed = nullptr;
    UINT length = 0;
    if (GetFileVersionInfoW(wide.c_str(), 0, size, block.data()) &&
        VerQueryValueW(block.data(), u"\\", &fixed, &length) && length >= sizeof info)
      memcpy(&info, fixed, sizeof info);
  }
  // The record sits in the middle of each module entry, so another size would shift every field
  // after it.
  static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
  out.PutBytes(&info, sizeof info);
}

// Writes in pieces of at most 1 MiB, since WriteFile takes a 32-bit count. A short write counts as
// failure and is not resumed, so the file may then hold only part of the data.
bool WriteAll(HANDLE file, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written != chunk) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

// Asks the caller's callback whether an item goes into the dump; without a callback everything
// does. The caller fills the part of input that belongs to the type, and only the routine's return
// value is used, not its output record.
bool Include(PMINIDUMP_CALLBACK_INFORMATION callback, HANDLE process, MINIDUMP_CALLBACK_TYPE type,
             MINIDUMP_CALLBACK_INPUT& input) {
  if (callback == nullptr || callback->CallbackRoutine == nullptr) return true;
  input.ProcessId = GetCurrentProcessId();
  input.ProcessHandle = process;
  input.CallbackType = type;
  MINIDUMP_CALLBACK_OUTPUT output{};
  return callback->CallbackRoutine(callback->CallbackParam, &input, &output) != FALSE;
}

}  // namespace

// Builds headers, streams and stack in one CDumpBuffer, writes that out, and then copies full
// memory straight from the process to the file, so that the large part is never held in memory as
// a whole.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI
MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                  PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                  PMINIDUMP_CALLBACK_INFORMATION callbackParam) {
  CONTEXT captured;
  // Taken before any other call, so that the registers still describe this frame, which is alive
  // while its stack is copied.
  RtlCaptureContext(&captured);
  if (!qvdbg::IsOwnProcess(process) || processId != GetCurrentProcessId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  try {
    // The reporting thread and its context.
    DWORD threadId = GetCurrentThreadId();
    // The caller's context wins when there is one. Exception pointers without a context record
    // keep the captured registers, though thread id and record come from the exception
    // information.
    const CONTEXT* context = &captured;
    const EXCEPTION_RECORD* record = nullptr;
    if (exceptionParam != nullptr && exceptionParam->ExceptionPointers != nullptr) {
      threadId = exceptionParam->ThreadId;
      record = exceptionParam->ExceptionPointers->ExceptionRecord;
      if (exceptionParam->ExceptionPointers->ContextRecord != nullptr)
        context = exceptionParam->ExceptionPointers->ContextRecord;
    }
    MINIDUMP_CALLBACK_INPUT input{};
    input.IncludeThread.ThreadId = threadId;
    const bool withThread = Include(callbackParam, process, IncludeThreadCallback, input);

    std::vector<CModule> modules = ListModules();
    std::vector<CModule> included;
    for (CModule& module : modules) {
      MINIDUMP_CALLBACK_INPUT moduleInput{};
      moduleInput.IncludeModule.BaseOfImage = module.base;
      if (Include(callbackParam, process, IncludeModuleCallback, moduleInput)) included.push_back(std::move(module));
    }

    const bool fullMemory = (dumpType & MiniDumpWithFullMemory) != 0;
    const bool unloaded = (dumpType & MiniDumpWithUnloadedModules) != 0;
    // The exception stream points at the thread's context, so it is dropped when the callback
    // refuses the thread.
    const bool withException = withThread && record != nullptr;
    const ULONG userStreams = userStreamParam != nullptr ? userStreamParam->UserStreamCount : 0;
    // Five streams are present in every dump: system, misc, threads, modules and memory. The count
    // must equal the number of setStream calls below, because it fixes the size of the directory.
    // With an exception and full memory it is 7, and the directory takes 84 bytes.
    const uint32_t streamCount = 5u + (withException ? 1u : 0u) + (unloaded ? 1u : 0u) + (fullMemory ? 1u : 0u) +
                                 static_cast<uint32_t>(userStreams);

    CDumpBuffer out;
    out.Put32(MINIDUMP_SIGNATURE);
    out.Put32(MINIDUMP_VERSION);
    out.Put32(streamCount);
    out.Put32(32);  // the directory follows the header
    out.Put32(0);
    out.Put32(static_cast<uint32_t>(time(nullptr)));
    out.Put64(static_cast<uint64_t>(dumpType));
    const size_t directory = out.Size();
    // Reserves the directory, 12 bytes per stream; setStream fills the entries in as the streams
    // are finished.
    out.PutZeros(streamCount * 12u);
    uint32_t streamIndex = 0;
    auto beginStream = [&] {
      out.Align(4);
      return out.Size();
    };
    // Ends a stream and must directly follow its last byte, as the size is all that was added
    // since start. Entries hold type, size and offset: the third stream's entry lies at 32 + 2 *
    // 12 = 56.
    auto setStream = [&](uint32_t type, size_t start) {
      const size_t at = directory + streamIndex++ * 12u;
      out.Patch32(at, type);
      out.Patch32(at + 4, static_cast<uint32_t>(out.Size() - start));
      out.Patch32(at + 8, static_cast<uint32_t>(start));
    };

    // Thread context and stack memory, referred to by the thread, memory and exception streams.
    CLocation contextLocation, stackLocation;
    uint64_t stackStart = 0;
    if (withThread) {
      out.Align(16);
      contextLocation = {static_cast<uint32_t>(sizeof(CONTEXT)), static_cast<uint32_t>(out.Size())};
      out.PutBytes(context, sizeof(CONTEXT));
      // Also sets stackStart, the address of the first stack byte, which the thread and memory
      // entries need.
      std::vector<uint8_t> stack = StackOf(context->Rsp, stackStart);
      out.Align(16);
      stackLocation = {static_cast<uint32_t>(stack.size()), static_cast<uint32_t>(out.Size())};
      out.PutBytes(stack.data(), stack.size());
    }

    // The string goes in ahead of beginStream: its offset must be known to the record, and its
    // bytes must not fall inside the stream.
    const uint32_t csd = out.PutString(SystemText());
    size_t start = beginStream();
    PutSystemInfo(out, csd);
    setStream(SystemInfoStream, start);

    start = beginStream();
    out.Put32(24);  // size of the record
    out.Put32(1);   // the process id is valid
    out.Put32(GetCurrentProcessId());
    out.PutZeros(12);
    setStream(MiscInfoStream, start);

    start = beginStream();
    out.Put32(withThread ? 1 : 0);
    if (withThread) {
      out.Put32(threadId);
      out.Put32(0);     // suspend count
      out.Put32(0x20);  // normal priority class
      out.Put32(0);
      out.Put64(0);  // no thread environment block here
      out.Put64(stackStart);
      PutLocation(out, stackLocation);
      PutLocation(out, contextLocation);
    }
    setStream(ThreadListStream, start);

    // Module names and CodeView records first, then the list that points at them.
    std::vector<uint32_t> nameRvas;
    // Runs parallel to nameRvas and included: index i means the same module in all three.
    std::vector<CLocation> cvLocations;
    for (const CModule& module : included) {
      nameRvas.push_back(out.PutString(module.path));
      out.Align(4);
      CLocation cv{0, static_cast<uint32_t>(out.Size())};
      out.Put32(kCodeViewPdb70);
      uint8_t guid[16] = {};
      // Only the first 16 bytes fit: a 20-byte build id loses its last four, a shorter one is
      // filled up with zeros, and a missing one leaves all zeros.
      memcpy(guid, module.buildId.data(), std::min<size_t>(module.buildId.size(), 16));
      out.PutBytes(guid, 16);
      out.Put32(0);  // age
      const size_t slash = module.path.find_last_of('/');
      const std::string fileName = slash == std::string::npos ? module.path : module.path.substr(slash + 1);
      out.PutBytes(fileName.c_str(), fileName.size() + 1);
      // For "libc.so" this is 4 + 16 + 4 + 8 = 32 bytes, terminator included.
      cv.size = static_cast<uint32_t>(out.Size() - cv.rva);
      cvLocations.push_back(cv);
    }
    start = beginStream();
    out.Put32(static_cast<uint32_t>(included.size()));
    for (size_t i = 0; i < included.size(); ++i) {
      const CModule& module = included[i];
      struct stat st {};
      const uint32_t stamp = stat(module.path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mtime) : 0;
      // Each entry is 108 bytes: 24 up to the name, 52 of version information, two locations of 8
      // and two reserved fields of 8. A reader finds entry i by that stride, so no field may be
      // left out.
      out.Put64(module.base);
      out.Put32(static_cast<uint32_t>(module.size));
      out.Put32(0);  // checksum
      out.Put32(stamp);
      out.Put32(nameRvas[i]);
      PutFixedFileInfo(out, module.path);
      PutLocation(out, cvLocations[i]);
      PutLocation(out, {});
      out.Put64(0);
      out.Put64(0);
    }
    setStream(ModuleListStream, start);

    start = beginStream();
    out.Put32(withThread ? 1 : 0);
    if (withThread) {
      out.Put64(stackStart);
      // The same stack bytes as in the thread entry, referred to a second time and not copied.
      PutLocation(out, stackLocation);
    }
    setStream(MemoryListStream, start);

    if (withException) {
      start = beginStream();
      out.Put32(threadId);
      out.Put32(0);
      out.Put32(ExceptionCodeForDump(record->ExceptionCode));
      out.Put32(record->ExceptionFlags);
      out.Put64(reinterpret_cast<uint64_t>(record->ExceptionRecord));
      out.Put64(reinterpret_cast<uint64_t>(record->ExceptionAddress));
      // The record has a fixed number of parameter slots: a larger count is cut down to it, and
      // unused slots are written as 0.
      const DWORD parameters = std::min<DWORD>(record->NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
      out.Put32(parameters);
      out.Put32(0);
      for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
        out.Put64(i < parameters ? record->ExceptionInformation[i] : 0);
      PutLocation(out, contextLocation);
      setStream(ExceptionStream, start);
    }

    if (unloaded) {
      start = beginStream();
      out.Put32(12);  // header size
      out.Put32(24);  // entry size
      out.Put32(0);   // none: unloading is not recorded here
      setStream(UnloadedModuleListStream, start);
    }

    for (ULONG i = 0; i < userStreams; ++i) {
      const MINIDUMP_USER_STREAM& user = userStreamParam->UserStreamArray[i];
      start = beginStream();
      // A stream without a buffer still gets its directory entry, with size 0, since it was
      // counted in streamCount.
      if (user.Buffer != nullptr) out.PutBytes(user.Buffer, user.BufferSize);
      setStream(user.Type, start);
    }

    // Every readable region, its bytes after everything else.
    std::vector<CRegion> regions;
    if (fullMemory) {
      for (const CRegion& region : ReadMaps()) {
        if (!region.readable || region.name == "[vvar]" || region.name == "[vsyscall]" ||
            region.name.rfind("/dev/", 0) == 0 || region.end - region.start > kMaxFullMemoryRegion)
          continue;
        // This list is kept for the copying at the end, because a second reading of the map could
        // differ from the table written here.
        regions.push_back(region);
      }
      out.Align(8);
      start = out.Size();
      out.Put64(regions.size());
      // The offset of the memory bytes is known only once the table is complete, so its place is
      // remembered and patched.
      const size_t baseRvaAt = out.Size();
      out.Put64(0);
      for (const CRegion& region : regions) {
        out.Put64(region.start);
        out.Put64(region.end - region.start);
      }
      // The stream's size covers just the table, 16 bytes plus 16 per region: 64 for three
      // regions. The memory itself lies outside it.
      setStream(Memory64ListStream, start);
      // Nothing may be appended to the buffer after this, or the region bytes would no longer
      // begin at the recorded offset.
      const uint64_t baseRva = out.Size();
      out.Patch64(baseRvaAt, baseRva);
    }

    if (!WriteAll(file, out.Data(), out.Size())) return FALSE;
    std::vector<uint8_t> chunk(1u << 20);
    // The regions must follow in table order and without gaps, as the file gives one base offset
    // and a reader adds up the sizes. A region of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    for (const CRegion& region : regions) {
      for (uint64_t at = region.start; at < region.end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), region.end - at));
        const size_t read = ReadOwnMemory(at, chunk.data(), n);
        // This also wipes what the previous piece left in the buffer.
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(read), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                  0);  // a page that went away meanwhile reads as zeros
        if (!WriteAll(file, chunk.data(), n)) return FALSE;
        // Advances by the full piece, not by the bytes read, so each region keeps its announced
        // length.
        at += n;
      }
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    // An allocation failure ends here as an error code, so that no exception leaves the C
    // interface.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}
