// The debugging-help stand-in, loaded from the system folder as the code loads it: stack walks on
// a known call chain, module bases, undecoration, and minidumps read back by the test reader.
#include <dbghelp.h>
#include <qvplatform/exports.h>
#include <qvplatform/loader.h>

#include "MiniDumpReader.h"

#include <gtest/gtest.h>

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Holds the library and the functions looked up in it. The pointers stay valid while `module` is
// loaded, so they must not be used after the destructor has freed it. A function that was not
// found is left null.
struct CDbgHelp {
  HMODULE module = nullptr;
  PFN_MiniDumpWriteDump MiniDumpWriteDump = nullptr;
  PFN_StackWalk64 StackWalk64 = nullptr;
  PFN_UnDecorateSymbolName UnDecorateSymbolName = nullptr;
  PFN_UnDecorateSymbolNameW UnDecorateSymbolNameW = nullptr;
  PFN_SymFunctionTableAccess64 SymFunctionTableAccess64 = nullptr;
  PFN_SymGetModuleBase64 SymGetModuleBase64 = nullptr;

  CDbgHelp() {
    WCHAR folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // GetSystemDirectoryW returns the length without the terminator and gives the folder without a
    // closing separator, hence the one added with the file name.
    std::basic_string<WCHAR> path(folder, n);
    path += TEXT("\\DBGHELP.DLL");
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The function pointers keep their null values then, and the first test below reports the
    // failed load.
    if (module == nullptr) return;
    MiniDumpWriteDump = reinterpret_cast<PFN_MiniDumpWriteDump>(GetProcAddress(module, "MiniDumpWriteDump"));
    StackWalk64 = reinterpret_cast<PFN_StackWalk64>(GetProcAddress(module, "StackWalk64"));
    UnDecorateSymbolName = reinterpret_cast<PFN_UnDecorateSymbolName>(GetProcAddress(module, "UnDecorateSymbolName"));
    UnDecorateSymbolNameW =
        reinterpret_cast<PFN_UnDecorateSymbolNameW>(GetProcAddress(module, "UnDecorateSymbolNameW"));
    SymFunctionTableAccess64 =
        reinterpret_cast<PFN_SymFunctionTableAccess64>(GetProcAddress(module, "SymFunctionTableAccess64"));
    SymGetModuleBase64 = reinterpret_cast<PFN_SymGetModuleBase64>(GetProcAddress(module, "SymGetModuleBase64"));
  }
  ~CDbgHelp() {
    if (module != nullptr) FreeLibrary(module);
  }
};

// Loads the library on first use and shares it among the tests. The static object is destroyed at
// program exit, so the function pointers hold through the whole run.
CDbgHelp& Lib() {
  static CDbgHelp lib;
  return lib;
}

// One row of the function table, as SymFunctionTableAccess64 returns it. The values are 32-bit
// offsets from the module's base, not addresses.
struct CFunctionEntry {
  DWORD BeginAddress;
  DWORD EndAddress;
  DWORD UnwindInfoAddress;
};

// The start of the function that a frame's counter lies in, from the function table.
uintptr_t FunctionOf(DWORD64 pc) {
  // Adds the module's base to the row's offset: a base of 0x400000 and a BeginAddress of 0x1200
  // give 0x401200, which can be compared with a function's address. An address without a row, such
  // as one on the heap, gives 0.
  auto* entry = static_cast<CFunctionEntry*>(Lib().SymFunctionTableAccess64(GetCurrentProcess(), pc));
  if (entry == nullptr) return 0;
  return static_cast<uintptr_t>(Lib().SymGetModuleBase64(GetCurrentProcess(), pc)) + entry->BeginAddress;
}

// Collects frames from a captured context, innermost first, and returns at most `limit` of them.
// The starting frame is filled from Rip, Rsp and Rbp. StackWalk64 moves both the frame and the
// context on with each step, so it works on a copy and the caller's context stays as captured.
std::vector<STACKFRAME64> Walk(const CONTEXT& captured, int limit) {
  CONTEXT context = captured;
  STACKFRAME64 frame{};
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  std::vector<STACKFRAME64> frames;
  // The size is tested before the call, so a damaged stack that would go on without end stops at
  // the limit.
  while (static_cast<int>(frames.size()) < limit &&
         Lib().StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, &context, nullptr,
                           Lib().SymFunctionTableAccess64, Lib().SymGetModuleBase64, nullptr))
    frames.push_back(frame);
  return frames;
}

std::vector<STACKFRAME64> Walk(const CONTEXT& captured, int limit);

// Captures the context and, with `frames`, walks the stack while the chain's frames still exist.
__attribute__((noinline)) void Inner(CONTEXT* context, std::vector<STACKFRAME64>* frames) {
  // Taken inside Inner, so Rip points into this function and the walk begins with its frame.
  RtlCaptureContext(context);
  if (frames != nullptr) *frames = Walk(*context, 64);
  asm volatile("" ::: "memory");
}
// Kept out of line so that it has a frame of its own. The empty asm statement after the call keeps
// the compiler from turning that call into a jump, which would drop Middle's frame from the walk.
__attribute__((noinline)) void Middle(CONTEXT* context, std::vector<STACKFRAME64>* frames) {
  Inner(context, frames);
  asm volatile("" ::: "memory");
}
// The outermost link of the chain. With `frames` left out it just captures a context, which is no
// longer enough for a walk once the functions have returned.
__attribute__((noinline)) void Outer(CONTEXT* context, std::vector<STACKFRAME64>* frames = nullptr) {
  Middle(context, frames);
  asm volatile("" ::: "memory");
}

TEST(DbgHelp, LoadsFromTheSystemFolderWithItsSixFunctions) {
  ASSERT_NE(Lib().module, nullptr);
  EXPECT_NE(Lib().MiniDumpWriteDump, nullptr);
  EXPECT_NE(Lib().StackWalk64, nullptr);
  EXPECT_NE(Lib().UnDecorateSymbolName, nullptr);
  EXPECT_NE(Lib().UnDecorateSymbolNameW, nullptr);
  EXPECT_NE(Lib().SymFunctionTableAccess64, nullptr);
  EXPECT_NE(Lib().SymGetModuleBase64, nullptr);
}

TEST(StackWalk64, WalksAKnownCallChainFrameByFrame) {
  ASSERT_NE(Lib().StackWalk64, nullptr);
  CONTEXT context{};
  std::vector<STACKFRAME64> frames;
  Outer(&context, &frames);
  // Inner, Middle, Outer and the test body that called them make at least four.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].AddrPC.Offset, context.Rip);  // the first answer is the context's own frame
  EXPECT_EQ(FunctionOf(frames[0].AddrPC.Offset), reinterpret_cast<uintptr_t>(&Inner));
  EXPECT_EQ(FunctionOf(frames[1].AddrPC.Offset), reinterpret_cast<uintptr_t>(&Middle));
  EXPECT_EQ(FunctionOf(frames[2].AddrPC.Offset), reinterpret_cast<uintptr_t>(&Outer));
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    // The frames have to join up: where one returns to is where the next one stands. The stack
    // grows downwards, so a caller's stack address is higher than that of the function it called.
    EXPECT_EQ(frames[i].AddrReturn.Offset, frames[i + 1].AddrPC.Offset) << i;
    EXPECT_LT(frames[i].AddrStack.Offset, frames[i + 1].AddrStack.Offset) << i;
    EXPECT_EQ(frames[i].AddrPC.Mode, AddrModeFlat);
  }
  EXPECT_LT(frames.size(), 64u);  // the walk ends at the stack's start
}

TEST(StackWalk64, RefusesAnotherMachineOrProcessAndMissingRecords) {
  CONTEXT context{};
  RtlCaptureContext(&context);
  STACKFRAME64 frame{};
  // The three calls are refused for, in order, another machine number, a handle that is not this
  // process, and a missing context record.
  EXPECT_FALSE(Lib().StackWalk64(0x014c, GetCurrentProcess(), GetCurrentThread(), &frame, &context, nullptr, nullptr,
                                 nullptr, nullptr));
  EXPECT_FALSE(Lib().StackWalk64(IMAGE_FILE_MACHINE_AMD64, reinterpret_cast<HANDLE>(0x1234), GetCurrentThread(), &frame,
                                 &context, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(Lib().StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, nullptr,
                                 nullptr, nullptr, nullptr, nullptr));
}

TEST(SymGetModuleBase64, GivesTheLoadersModuleOrNothing) {
  const auto code = reinterpret_cast<DWORD64>(&Outer);
  EXPECT_EQ(Lib().SymGetModuleBase64(GetCurrentProcess(), code),
            reinterpret_cast<DWORD64>(qvp::ModuleFromAddress(reinterpret_cast<const void*>(&Outer))));
  EXPECT_NE(Lib().SymGetModuleBase64(GetCurrentProcess(), code), 0u);
  // A heap address lies in no loaded module, so the base is 0 and there is no function table row.
  auto heap = std::make_unique<int>(1);
  EXPECT_EQ(Lib().SymGetModuleBase64(GetCurrentProcess(), reinterpret_cast<DWORD64>(heap.get())), 0u);
  EXPECT_EQ(Lib().SymFunctionTableAccess64(GetCurrentProcess(), reinterpret_cast<DWORD64>(heap.get())), nullptr);
}

// Runs the narrow and the wide function over the same table. Mangled names are written out, with
// WCHAR shown as char16_t; a plain name, or a "_Z" with nothing after it, is copied unchanged. The
// result is the length without the terminator.
TEST(UnDecorateSymbolName, DemanglesOrCopiesAndTruncates) {
  struct Case {
    const char* name;
    const char* expected;
  } const cases[] = {
      {"_ZN2qv5CFile4OpenEPKDsj", "qv::CFile::Open(char16_t const*, unsigned int)"},
      {"_ZNK2qv8CLibrary9GetHandleEv", "qv::CLibrary::GetHandle() const"},
      {"main", "main"},
      {"_Z", "_Z"},
  };
  char out[256];
  WCHAR wide[256];
  for (const Case& c : cases) {
    EXPECT_EQ(Lib().UnDecorateSymbolName(c.name, out, sizeof out, UNDNAME_COMPLETE), strlen(c.expected));
    EXPECT_STREQ(out, c.expected);
    std::basic_string<WCHAR> name(c.name, c.name + strlen(c.name));
    std::basic_string<WCHAR> expected(c.expected, c.expected + strlen(c.expected));
    EXPECT_EQ(Lib().UnDecorateSymbolNameW(name.c_str(), wide, 256, UNDNAME_COMPLETE), expected.size());
    EXPECT_EQ(std::basic_string<WCHAR>(wide), expected);
  }
  // A size of 7 leaves room for 6 characters and the terminator, so the text is cut to "qv::CF"
  // and 6 is returned.
  EXPECT_EQ(Lib().UnDecorateSymbolName("_ZN2qv5CFile4OpenEv", out, 7, 0), 6u);
  EXPECT_STREQ(out, "qv::CF");
  EXPECT_EQ(Lib().UnDecorateSymbolName(nullptr, out, sizeof out, 0), 0u);
  EXPECT_EQ(Lib().UnDecorateSymbolNameW(TEXT("x"), wide, 0, 0), 0u);
}

// Reads the build id of the running program from its ELF notes in memory, as the value to compare
// the dump's module record with. The result is empty when the program has no such note.
std::vector<uint8_t> OwnBuildId() {
  std::vector<uint8_t> id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_NOTE) continue;
          // Segment addresses are relative to where the program was loaded, so the load address is
          // added.
          auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          auto* end = p + info->dlpi_phdr[i].p_memsz;
          while (p + sizeof(ElfW(Nhdr)) <= end) {
            auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            // Name and description are padded to 4 bytes: a name of 5 takes 8, one of 4 stays 4.
            // Skipping the padding wrongly would misread the following notes.
            const uint8_t* desc = p + sizeof *note + ((note->n_namesz + 3) & ~3u);
            if (note->n_type == NT_GNU_BUILD_ID)
              static_cast<std::vector<uint8_t>*>(out)->assign(desc, desc + note->n_descsz);
            p = desc + ((note->n_descsz + 3) & ~3u);
          }
        }
        // A non-zero result stops the iteration, and the first object reported is the program
        // itself.
        return 1;  // the executable only
      },
      &id);
  return id;
}

// Gives a test a folder for its dump and removes it afterwards. The process id in the name keeps
// runs at the same time apart.
class MiniDump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().MiniDumpWriteDump, nullptr);
    m_dir = std::filesystem::temp_directory_path() / ("qv_dbghelp_" + std::to_string(getpid()));
    std::filesystem::create_directories(m_dir);
    m_path = (m_dir / "dump.dmp").string();
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Writes a dump of this process to m_path and returns the library's answer, so a test decides
  // what it expects. The file is closed before returning and can then be read back. CREATE_ALWAYS
  // lets a test call it twice, the second dump replacing the first.
  BOOL Write(MINIDUMP_TYPE type, PMINIDUMP_EXCEPTION_INFORMATION exception = nullptr,
             PMINIDUMP_CALLBACK_INFORMATION callback = nullptr) {
    std::basic_string<WCHAR> path(m_path.begin(), m_path.end());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    BOOL ok =
        Lib().MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, type, exception, nullptr, callback);
    CloseHandle(file);
    return ok;
  }

  std::filesystem::path m_dir;
  std::string m_path;
};

TEST_F(MiniDump, NormalDumpHoldsTheReportingThreadItsStackAndTheModules) {
  // Volatile keeps the value in memory on this thread's stack, where the dump must contain it.
  volatile uint64_t marker = 0x51564D41524B4552ull;
  ASSERT_TRUE(Write(MiniDumpNormal));
  qvtest::CMiniDump dump(m_path);
  EXPECT_EQ(dump.version & 0xFFFF, 42899u);
  for (uint32_t type : {3u, 4u, 5u, 7u, 15u}) EXPECT_EQ(dump.streams.count(type), 1u) << type;
  EXPECT_EQ(dump.streams.count(6), 0u);
  EXPECT_EQ(dump.architecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(dump.processId, GetCurrentProcessId());

  ASSERT_EQ(dump.threads.size(), 1u);
  const qvtest::CDumpThread& thread = dump.threads[0];
  EXPECT_EQ(thread.id, GetCurrentThreadId());
  ASSERT_EQ(thread.context.size(), sizeof(CONTEXT));
  CONTEXT context;
  memcpy(&context, thread.context.data(), sizeof context);
  // The stored range includes its start and excludes its end, and the stack pointer has to lie
  // inside it.
  EXPECT_GE(context.Rsp, thread.stackStart);
  EXPECT_LT(context.Rsp, thread.stackStart + thread.stack.size());
  const auto markerAt = reinterpret_cast<uint64_t>(&marker);
  ASSERT_GE(markerAt, thread.stackStart);
  ASSERT_LT(markerAt, thread.stackStart + thread.stack.size());
  uint64_t seen = 0;
  // An address turns into an index by subtracting the start of the range, so a marker at 0x7010 in
  // a stack from 0x7000 is found at byte 16. The two checks above keep the index in range.
  memcpy(&seen, &thread.stack[markerAt - thread.stackStart], 8);
  EXPECT_EQ(seen, marker);
  EXPECT_EQ(dump.Read(markerAt, 8).size(), 8u);  // the memory list holds the stack as well

  const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  const qvtest::CDumpModule* own = nullptr;
  for (const auto& m : dump.modules)
    if (m.name == std::basic_string<WCHAR>(exe.begin(), exe.end())) own = &m;
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->base, reinterpret_cast<uint64_t>(qvp::ModuleFromAddress(reinterpret_cast<const void*>(&Outer))));
  EXPECT_EQ(own->cvSignature, 0x53445352u);
  const std::vector<uint8_t> buildId = OwnBuildId();
  // Only the first 16 bytes of the build id fit the GUID, so the length is checked before they are
  // compared.
  ASSERT_GE(buildId.size(), 16u);
  EXPECT_EQ(memcmp(own->cvGuid, buildId.data(), 16), 0);
  EXPECT_EQ(own->cvFileName, std::filesystem::path(exe).filename().string());
  EXPECT_EQ(own->fixedSignature, 0xFEEF04BDu);
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  // The module's time stamp is the file's modification time, cut to 32 bits.
  EXPECT_EQ(own->timeDateStamp, static_cast<uint32_t>(st.st_mtime));

  ASSERT_EQ(stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a dump can hold secrets
}

TEST_F(MiniDump, ExceptionInformationGivesTheThreadContextAndTheExceptionStream) {
  CONTEXT context{};
  // The chain has returned by the time the dump is written. That does no harm, because the
  // registers are compared and the old frames are not walked.
  Outer(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xE0000001u;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  // States how many entries of ExceptionInformation count, so the dump must hold exactly 11 and
  // 22.
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = 11;
  record.ExceptionInformation[1] = 22;
  // Points to two local variables, which have to live until Write has returned.
  EXCEPTION_POINTERS pointers{&record, &context};
  MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), &pointers, TRUE};
  ASSERT_TRUE(Write(MiniDumpNormal, &exception));
  qvtest::CMiniDump dump(m_path);
  ASSERT_TRUE(dump.hasException);
  EXPECT_EQ(dump.exceptionThread, GetCurrentThreadId());
  EXPECT_EQ(dump.exceptionCode, 0xE0000001u);
  EXPECT_EQ(dump.exceptionAddress, context.Rip);
  EXPECT_EQ(dump.exceptionParameters, (std::vector<uint64_t>{11, 22}));
  ASSERT_EQ(dump.threads.size(), 1u);
  // The whole record is compared: the thread must be stored with the context passed in, not with
  // the registers it had while writing the dump.
  EXPECT_EQ(memcmp(dump.threads[0].context.data(), &context, sizeof context), 0);
}

TEST_F(MiniDump, CallbackDecidesWhichThreadAndModulesAreIncluded) {
  // Passed to the callback through its untyped parameter. Thread id 0 matches no thread, so the
  // first dump leaves this one out; the excluded module is the test program.
  struct CChoice {
    DWORD threadId;
    ULONG64 excludedModule;
    int threadCalls = 0;
    int moduleCalls = 0;
  } choice{0, reinterpret_cast<ULONG64>(qvp::ModuleFromAddress(reinterpret_cast<const void*>(&Outer)))};
  MINIDUMP_CALLBACK_INFORMATION callback{
      [](PVOID param, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT) -> BOOL {
        auto* c = static_cast<CChoice*>(param);
        EXPECT_EQ(input->ProcessId, GetCurrentProcessId());
        if (input->CallbackType == IncludeThreadCallback) {
          ++c->threadCalls;
          // FALSE leaves the thread out of the dump, and the module branch below works the same
          // way.
          return input->IncludeThread.ThreadId == c->threadId;
        }
        if (input->CallbackType == IncludeModuleCallback) {
          ++c->moduleCalls;
          return input->IncludeModule.BaseOfImage != c->excludedModule;
        }
        return TRUE;
      },
      &choice};
  ASSERT_TRUE(Write(MiniDumpNormal, nullptr, &callback));
  qvtest::CMiniDump left(m_path);
  EXPECT_EQ(choice.threadCalls, 1);
  EXPECT_TRUE(left.threads.empty());
  // The stack was the thread's memory, so it goes with the thread.
  EXPECT_TRUE(left.memory.empty());
  // The callback is asked about the excluded module as well: 9 calls would give 8 modules in the
  // dump.
  EXPECT_EQ(static_cast<size_t>(choice.moduleCalls), left.modules.size() + 1);
  for (const auto& m : left.modules) EXPECT_NE(m.base, choice.excludedModule);

  // The callback reads the choice through a pointer, so changing it here is enough for the second
  // dump to include the thread.
  choice.threadId = GetCurrentThreadId();
  ASSERT_TRUE(Write(MiniDumpNormal, nullptr, &callback));
  EXPECT_EQ(qvtest::CMiniDump(m_path).threads.size(), 1u);
}

TEST_F(MiniDump, FullMemoryAndUnloadedModulesAddTheirStreams) {
  // 4096 values of 8 bytes, 32768 in all, outside the stack. Finding them shows that the dump
  // holds the heap too.
  std::vector<uint64_t> heap(4096, 0x48454150u);
  // Joining two enum values with | gives an integer, hence the cast. The flags 0x02 and 0x20 make
  // the 0x22 expected below.
  ASSERT_TRUE(Write(static_cast<MINIDUMP_TYPE>(MiniDumpWithFullMemory | MiniDumpWithUnloadedModules)));
  qvtest::CMiniDump dump(m_path);
  EXPECT_EQ(dump.flags, 0x22u);
  EXPECT_TRUE(dump.hasUnloadedList);
  ASSERT_FALSE(dump.memory64.empty());
  const std::vector<uint8_t> bytes = dump.Read(reinterpret_cast<uint64_t>(heap.data()), 4096 * 8);
  ASSERT_EQ(bytes.size(), 4096u * 8);
  EXPECT_EQ(memcmp(bytes.data(), heap.data(), bytes.size()), 0);
}

TEST_F(MiniDump, RefusesAnotherProcessAndABadFile) {
  EXPECT_FALSE(Lib().MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId() + 1, INVALID_HANDLE_VALUE,
                                       MiniDumpNormal, nullptr, nullptr, nullptr));
  // The process is the right one here, so the refusal must come from the file handle, and the last
  // error says so.
  EXPECT_FALSE(Lib().MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), INVALID_HANDLE_VALUE, MiniDumpNormal,
                                       nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
