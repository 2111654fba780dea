// The debugging-help library loader and the crash handler with its hooks, tested directly (the
// module itself never installs them).
#include "CrashTestSupport.h"

#include "AllocatorFault.h"
#include "MiniDumpReader.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include "qvWString.h"

namespace {

using namespace crashtest;

using DbgHelpLibrary = Folder;

// The handler in place, read by putting it back (not every C runtime has a function to read it).
_purecall_handler CurrentPurecallHandler() {
  // No handler is set between the two calls, so use this only while no other thread can make a
  // pure virtual call.
  const _purecall_handler current = _set_purecall_handler(nullptr);
  _set_purecall_handler(current);
  return current;
}

TEST_F(DbgHelpLibrary, LoadsFromTheSystemFolderAndUnloads) {
  qv::CDbgHelpLibrary lib;
  ExpectPointers(lib, false, false, false, false, false, false);
  ASSERT_TRUE(lib.LoadFromSystemDirectory());
  ExpectPointers(lib, true, true, true, true, true, true);
  // Unload has to bring the object back to the state of a new one, hence the same expectation as
  // before loading.
  lib.Unload();
  EXPECT_FALSE(lib.IsLoaded());
  ExpectPointers(lib, false, false, false, false, false, false);
}

TEST_F(DbgHelpLibrary, ResolveWithoutALibraryFailsAndKeepsThePointers) {
  qv::CDbgHelpLibrary lib;
  ASSERT_TRUE(lib.LoadFromSystemDirectory());
  // Free gives up the library but leaves the function pointers as they were. They must not be
  // called from here on; Resolve(false) is what clears them, and it succeeds without a library.
  lib.Free();
  EXPECT_FALSE(lib.Resolve(true));
  ExpectPointers(lib, true, true, true, true, true, true);
  EXPECT_TRUE(lib.Resolve(false));
  ExpectPointers(lib, false, false, false, false, false, false);
}

TEST_F(DbgHelpLibrary, WritesADumpHereOfTheCallingThreadWithItsContext) {
  qv::CDbgHelpLibrary lib;
  ASSERT_TRUE(lib.LoadFromSystemDirectory());
  const fs::path path = m_dir / "here.dmp";
  // A file already at the path must be replaced: the text "old" could not be read back as a dump.
  std::ofstream(path) << "old";
  ASSERT_TRUE(lib.WriteDumpHere(U16(path.string()).c_str(), MiniDumpNormal));
  const qvtest::CMiniDump dump = ReadDump(path);
  EXPECT_TRUE(HasThread(dump, GetCurrentThreadId()));
  EXPECT_TRUE(dump.hasException);  // the captured context travels as exception information
  EXPECT_EQ(dump.exceptionThread, GetCurrentThreadId());
  // The folder "no" does not exist, and the writer reports failure instead of creating it.
  EXPECT_FALSE(lib.WriteDumpHere(U16((m_dir / "no" / "such.dmp").string()).c_str(), MiniDumpNormal));
}

// A handler whose termination and dumps are counted.
class CCountingHandler : public qv::CCrashHandler {
 public:
  int terminations = 0;
  // Indexed by crash type. Types 1 to 6 are in use, and the bound in WriteCrashDump keeps larger
  // numbers out of the array.
  int dumps[8] = {};
  // When set, reports are counted but not passed on, so no file is written and no termination
  // follows.
  bool countOnly = false;
  void WriteCrashDump(DWORD type, EXCEPTION_POINTERS* pointers) override {
    if (type < 8) ++dumps[type];
    if (!countOnly) qv::CCrashHandler::WriteCrashDump(type, pointers);
  }

 protected:
  // Counting in place of ending the process lets a test go on after a crash that asks for
  // termination.
  void TerminateOwnProcess() override { ++terminations; }
};

using CrashHandler = Folder;

TEST_F(CrashHandler, OptionsDecideDumpAndTerminationPerCrashType) {
  qv::CCrashHandlerOptions options;
  options.dumpOnNew = true;
  options.terminateOnException = true;
  options.dumpOnPurecall = options.terminateOnPurecall = true;
  options.terminateOnSecurity = true;
  options.dumpOnInvalidParameter = true;
  qv::CCrashHandler handler;
  handler.SetOptions(options);
  // Type 1, the explicit dump, is written although no option asks for it. Types 2 to 6 follow
  // their options one by one: 3 has termination alone, so it ends without a dump. The numbers 0
  // and 7 lie outside the known types and get neither.
  struct Case {
    DWORD type;
    bool dump, terminate;
  } const cases[] = {{1, true, false}, {2, true, false}, {3, false, true},  {4, true, true},
                     {5, false, true}, {6, true, false}, {0, false, false}, {7, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(handler.ShouldDump(c.type), c.dump) << c.type;
    EXPECT_EQ(handler.ShouldTerminate(c.type), c.terminate) << c.type;
  }
}

TEST_F(CrashHandler, DumpFileNameTakesVersionTimeAndProcessBeforeTheExtension) {
  qv::CCrashHandlerOptions options;
  // The dot in the folder name is deliberate: the extension must be looked for after the last
  // backslash, or the additions would land inside "dumps.d".
  options.dumpFile = TEXT("C:\\dumps.d\\crash.dmp");
  options.versionText = TEXT("1.2.3.4");
  qv::CCrashHandler handler;
  handler.SetOptions(options);
  EXPECT_EQ(qv::WString(handler.MakeDumpFileName().GetString()), TEXT("C:\\dumps.d\\crash.dmp"));
  options.appendVersionToFile = true;
  handler.SetOptions(options);
  EXPECT_EQ(qv::WString(handler.MakeDumpFileName().GetString()), TEXT("C:\\dumps.d\\crash-1.2.3.4.dmp"));
  options.appendDateTimeToFile = true;
  // Without an extension the additions go to the end of the name, again regardless of the dot in
  // the folder.
  options.dumpFile = TEXT("C:\\dumps.d\\crash");
  handler.SetOptions(options);
  const qv::WString name = handler.MakeDumpFileName().GetString();
  const std::string narrow(name.begin(), name.end());
  // After the version come a four-digit group, five groups of two digits and one of three for the
  // date and time, then the process id, joined by hyphens.
  EXPECT_TRUE(std::regex_match(narrow, std::regex(R"(C:\\dumps\.d\\crash-1\.2\.3\.4-\d{4}(-\d{2}){5}-\d{3}-)" +
                                                  std::to_string(GetCurrentProcessId()))))
      << narrow;
}

TEST_F(CrashHandler, ExplicitDumpIsAlwaysWrittenAndTerminationFollowsItsOption) {
  const fs::path path = m_dir / "crash.dmp";
  qv::CCrashHandlerOptions options;
  options.dumpFile = U16(path.string()).c_str();
  options.dumpType = MiniDumpNormal;
  options.terminateOnException = true;
  CCountingHandler handler;
  handler.SetOptions(options);
  // Null exception pointers are accepted, since an explicit dump has no exception to describe.
  handler.WriteCrashDump(qv::CrashTypeExplicit, nullptr);
  EXPECT_NO_THROW(ReadDump(path));
  EXPECT_EQ(handler.terminations, 0);
  // Removed so that its absence after the next call shows that nothing was written.
  fs::remove(path);
  // Termination is enabled at this point, yet it hangs on the dump: where no dump is asked for,
  // WriteCrashDump returns without ending the process.
  handler.WriteCrashDump(qv::CrashTypeException, nullptr);  // no dump asked: nothing at all
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(handler.terminations, 0);
  options.dumpOnException = true;
  handler.SetOptions(options);
  // With the dump option on, the same call writes the file and then terminates once.
  handler.WriteCrashDump(qv::CrashTypeException, nullptr);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(handler.terminations, 1);
}

TEST_F(CrashHandler, CallbackRunsOnlyForUnhandledExceptionsWithItsArguments) {
  const std::string callback = CopyCallback(), out = callback + ".out";
  qv::CCrashHandlerOptions options;
  options.callbackPath = U16(callback).c_str();
  qv::CCrashHandler handler;
  handler.SetOptions(options);
  handler.RunCrashCallback(qv::CrashTypeException, nullptr);
  EXPECT_FALSE(fs::exists(out));  // not enabled
  options.callbackEnabled = true;
  handler.SetOptions(options);
  // Enabled now, but a pure call is not an unhandled exception, so the program still does not
  // start.
  handler.RunCrashCallback(qv::CrashTypePurecall, nullptr);
  EXPECT_FALSE(fs::exists(out));

  // A record of the test's own making, so that the code and address on the command line can be
  // predicted.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<PVOID>(0x1234);
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  // The output can be read straight afterwards because the call does not return before the program
  // has ended.
  handler.RunCrashCallback(qv::CrashTypeException, &pointers);  // waits for the program
  std::stringstream text;
  {
    std::ifstream in(out);
    text << in.rdbuf();
  }  // closed, so that the file can go
  // Names and values are separate arguments, and the callback program writes one argument a line.
  // Numbers are in decimal: 0xC0000005 appears as 3221225477 and 0x1234 as 4660. The exception
  // pointer is the address of the structure in this process, not its contents.
  std::ostringstream expected;
  expected << "/pid\n"
           << GetCurrentProcessId() << "\n/tid\n"
           << GetCurrentThreadId() << "\n/crashtype\n3\n"
           << "/exceptioncode\n"
           << 0xC0000005u << "\n/crashaddress\n"
           << 0x1234 << "\n/exceptionpointer\n"
           << reinterpret_cast<uintptr_t>(&pointers) << "\n";
  EXPECT_EQ(text.str(), expected.str());
  fs::remove(out);
}

TEST_F(CrashHandler, HooksPutBackWhatTheyReplacedAndClearOnlyTheirOwnPointer) {
  // Lambdas without captures turn into plain function pointers, which gives two recognisable
  // handlers to find again after uninstalling.
  auto previousPurecall = [] {};
  auto previousInvalid = [](const WCHAR*, const WCHAR*, const WCHAR*, unsigned, uintptr_t) {};
  _set_purecall_handler(previousPurecall);
  _set_invalid_parameter_handler(previousInvalid);
  {
    qv::CCrashHandler handler;
    ASSERT_TRUE(handler.InstallAll());
    EXPECT_NE(CurrentPurecallHandler(), static_cast<_purecall_handler>(previousPurecall));
    EXPECT_NE(std::get_new_handler(), nullptr);
    // The runtime's handlers carry no user data, so the installed hook is found through this one
    // static pointer.
    EXPECT_EQ(qv::CPurecallHook::Current(), &handler.GetPurecallHook());

  }  // the destructor uninstalls the rest
  EXPECT_EQ(CurrentPurecallHandler(), static_cast<_purecall_handler>(previousPurecall));
  EXPECT_EQ(_get_invalid_parameter_handler(), static_cast<_invalid_parameter_handler>(previousInvalid));
  EXPECT_EQ(std::get_new_handler(), nullptr);
  EXPECT_EQ(qv::CNewHandlerHook::Current(), nullptr);
  EXPECT_EQ(qv::CUnhandledExceptionHook::Current(), nullptr);
  EXPECT_EQ(qv::CInvalidParameterHook::Current(), nullptr);
  EXPECT_EQ(qv::CPurecallHook::Current(), nullptr);

  // A later hook takes the pointer; uninstalling the earlier one leaves it.
  qv::CPurecallHook first, second;
  first.Install(nullptr);
  second.Install(nullptr);
  // Uninstalling must first compare the pointer with the hook itself. Clearing it without looking
  // would cut off the second hook, which is still installed.
  first.Uninstall();
  EXPECT_EQ(qv::CPurecallHook::Current(), &second);
  second.Uninstall();
  EXPECT_EQ(qv::CPurecallHook::Current(), nullptr);
  // Takes away the handlers set at the start, so that later tests begin without them.
  _set_purecall_handler(nullptr);
  _set_invalid_parameter_handler(nullptr);
}

TEST_F(CrashHandler, NewHandlerReportsOnceAndEndsTheAllocationWithBadAlloc) {
  CCountingHandler handler;
  // The reports are to be counted here; a dump file would add nothing.
  handler.countOnly = true;
  qv::CCrashHandlerOptions options;
  options.throwOnNew = false;
  handler.SetOptions(options);
  ASSERT_TRUE(handler.GetNewHandlerHook().Install(&handler));
  // With throwing off, the hook's own method returns 0 and leaves the failure to its caller.
  EXPECT_EQ(handler.GetNewHandlerHook().OnNewFailure(10), 0);
  // The handler registered with the runtime throws even with that option off. operator new calls
  // its handler again and again until memory is found or an exception ends the loop, so a handler
  // that just returned would keep it going for ever.
  EXPECT_THROW(std::get_new_handler()(), std::bad_alloc);
  // Two failures so far but one report: the second did not ask for another dump.
  EXPECT_EQ(handler.dumps[qv::CrashTypeNew], 1);
  handler.GetNewHandlerHook().SetThrowOnNew(true);
  // With the option on, the method throws by itself.
  EXPECT_THROW(handler.GetNewHandlerHook().OnNewFailure(10), std::bad_alloc);
  handler.GetNewHandlerHook().Uninstall();
  EXPECT_EQ(std::get_new_handler(), nullptr);
}

TEST_F(CrashHandler, PureCallAndInvalidParameterDumpThenGetTheRuntimesReaction) {
  const fs::path path = m_dir / "pure.dmp";
  qv::CCrashHandlerOptions options;
  options.dumpFile = U16(path.string()).c_str();
  options.dumpType = MiniDumpNormal;
  options.dumpOnPurecall = options.dumpOnInvalidParameter = true;
  // The statement runs in a child process, so the hooks are installed there and not in the test
  // program. The dump file is what the parent can examine afterwards.
  EXPECT_DEATH(
      {
        qv::CCrashHandler handler;
        handler.SetOptions(options);
        handler.InstallAll();
        _purecall();
      },
      "");
  EXPECT_NO_THROW(ReadDump(path));
  // Otherwise the dump of the pure call could pass for that of the invalid parameter.
  fs::remove(path);
  EXPECT_DEATH(
      {
        qv::CCrashHandler handler;
        handler.SetOptions(options);
        // No handler before the hook, so that the runtime's own reaction follows (mingw-w64's
        // start-up code installs one that returns).
        _set_invalid_parameter_handler(nullptr);
        handler.InstallAll();
        _invalid_parameter_noinfo();
      },
      "");
  EXPECT_NO_THROW(ReadDump(path));
}

// A handler that dumps and ends on an unhandled exception, with the callback of the test's own.
class FaultingProcess : public Folder {
 protected:
  // The paths are fixed before the child starts. Whatever the child does reaches the parent
  // through these files, since its variables are lost with it.
  void SetUp() override {
    Folder::SetUp();
    m_dump = m_dir / "fault.dmp";
    const std::string callback = CopyCallback();
    m_out = callback + ".out";
    m_faultingThreadFile = m_dir / "thread.txt";
    m_options.dumpFile = U16(m_dump.string()).c_str();
    m_options.dumpType = MiniDumpNormal;
    m_options.dumpOnException = true;
    m_options.terminateOnException = true;
    m_options.callbackEnabled = true;
    m_options.callbackPath = U16(callback).c_str();
  }
  // Called in the child: the id of the thread that is going to fault, for the checks after.
  void RecordFaultingThread(DWORD id) const { std::ofstream(m_faultingThreadFile) << id; }
  std::string FaultingThread() const {
    std::ifstream in(m_faultingThreadFile);
    std::string id;
    in >> id;
    return id;
  }
  // The callback's arguments, as name -> value.
  std::map<std::string, std::string> CallbackArguments() const {
    // Reads lines in pairs, a name and then its value. A missing file gives an empty map, so a
    // caller checks that a name is present before it asks for the value.
    std::ifstream in(m_out);
    std::map<std::string, std::string> arguments;
    std::string name, value;
    while (std::getline(in, name) && std::getline(in, value)) arguments[name] = value;
    return arguments;
  }
  fs::path m_dump;
  std::string m_out;
  fs::path m_faultingThreadFile;
  qv::CCrashHandlerOptions m_options;
};

TEST_F(FaultingProcess, UnhandledFaultRunsTheCallbackThenDumpsThenEnds) {
  EXPECT_EXIT(
      {
        qv::CCrashHandler handler;
        handler.SetOptions(m_options);
        handler.InstallAll();
        RecordFaultingThread(GetCurrentThreadId());
        WriteTo(0x20);
      },
      EndedByTheHandler, "");
  const qvtest::CMiniDump dump = ReadDump(m_dump);
  ASSERT_TRUE(dump.hasException);
  EXPECT_EQ(dump.exceptionCode, kAccessViolationCode);
  // For an access violation the first parameter tells the kind of access, 1 for a write, and the
  // second the address, here the 0x20 that the child wrote to.
  EXPECT_EQ(dump.exceptionParameters, (std::vector<uint64_t>{1, 0x20}));
  const auto arguments = CallbackArguments();
  ASSERT_EQ(arguments.count("/tid"), 1u);
  // The id the child noted before the fault must turn up in the callback's arguments, in the
  // dump's thread list and as the thread of the exception. Otherwise the report would describe a
  // thread that merely did the reporting.
  EXPECT_EQ(arguments.at("/tid"), FaultingThread());
  EXPECT_TRUE(HasThread(dump, std::stoul(FaultingThread())));
  EXPECT_EQ(std::to_string(dump.exceptionThread), FaultingThread());
}

// Inside the allocator the old in-signal path waited for ever on the lock its own thread held.
TEST_F(FaultingProcess, FaultHoldingTheAllocatorLockStillReportsAndEnds) {
  // The helper returns only when it could not raise the fault. The child then leaves with code 3,
  // so that a platform without the needed functions shows up as a failure and not as a handled
  // crash.
  EXPECT_EXIT(
      {
        qv::CCrashHandler handler;
        handler.SetOptions(m_options);
        handler.InstallAll();
        RecordFaultingThread(GetCurrentThreadId());
        if (!FaultHoldingTheAllocatorLock()) exit(3);
      },
      EndedByTheHandler, "");
  const qvtest::CMiniDump dump = ReadDump(m_dump);
  ASSERT_TRUE(dump.hasException);
  EXPECT_EQ(dump.exceptionCode, kAccessViolationCode);
  // The address 0x40 belongs to the allocator helper, which proves that the intended fault was
  // reported and not another one.
  EXPECT_EQ(dump.exceptionParameters, (std::vector<uint64_t>{1, 0x40}));
  const qvtest::CDumpThread* faulting = FindThread(dump, std::stoul(FaultingThread()));
  // The thread must come with its stack memory, as an entry in the list alone would not show where
  // it stopped.
  ASSERT_NE(faulting, nullptr);
  EXPECT_FALSE(faulting->stack.empty());
  EXPECT_EQ(CallbackArguments().at("/crashtype"), "3");
}

// Volatile, so that the limit is read at each level and the compiler cannot conclude that the
// recursion has no end.
volatile uintptr_t g_overflowLimit = UINTPTR_MAX;  // never reached: the stack ends first

// The depth travels in the pointer argument. The local array alone takes 1024 bytes a level, so
// the 256 KiB stack given to the thread below is used up within 256 levels.
DWORD WINAPI Overflow(void* depth) {
  const uintptr_t level = reinterpret_cast<uintptr_t>(depth);
  if (level == g_overflowLimit) return 0;
  volatile char frame[1024];
  frame[0] = static_cast<char>(level);
  Overflow(reinterpret_cast<void*>(level + 1));
  return frame[0];  // used after the call: no tail call to turn into a loop
}

TEST_F(FaultingProcess, StackOverflowOnAPlatformThreadIsReportedForThatThread) {
  // The thread is created suspended so that its id is on disk before it overflows; started at
  // once, it could end the process before the file was written. The main thread just waits and
  // does not fault itself.
  EXPECT_EXIT(
      {
        qv::CCrashHandler handler;
        handler.SetOptions(m_options);
        handler.InstallAll();
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 256 * 1024, Overflow, nullptr, CREATE_SUSPENDED, &id);
        RecordFaultingThread(id);
        ResumeThread(thread);
        WaitForSingleObject(thread, INFINITE);
      },
      EndedByTheHandler, "");
  const auto arguments = CallbackArguments();
  ASSERT_EQ(arguments.count("/tid"), 1u);
  EXPECT_EQ(arguments.at("/tid"), FaultingThread());
  const qvtest::CMiniDump dump = ReadDump(m_dump);
  ASSERT_TRUE(dump.hasException);
  EXPECT_EQ(dump.exceptionCode, kStackOverflowCode);
  EXPECT_TRUE(HasThread(dump, std::stoul(FaultingThread())));
  // The exception has to belong to the thread that overflowed, not to the main thread that was
  // waiting for it.
  EXPECT_EQ(std::to_string(dump.exceptionThread), FaultingThread());
}

}  // namespace
