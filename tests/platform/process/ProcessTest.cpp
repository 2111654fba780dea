// Processes: command-line splitting, child processes and their handles, termination, sessions,
// the random source and the context capture.
#include <windows.h>
#include <qvplatform/loader.h>
#include <qvplatform/processenv.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::basic_string<WCHAR>>;

// The first call, without a buffer, only returns the length needed; the second fills the string of
// that size.
std::basic_string<WCHAR> U16(const std::string& s) {
  std::basic_string<WCHAR> out(qvp::Utf8ToUtf16(s.data(), s.size(), nullptr, 0), TEXT('\0'));
  qvp::Utf8ToUtf16(s.data(), s.size(), out.data(), out.size());
  return out;
}

// Backslashes count only in front of a quote. Three and a quote give one backslash and a literal
// quote; four and a quote give two backslashes and open a quoted part. A doubled quote inside
// quotes is a literal quote and the quoted part goes on, so the blanks after it stay in the
// argument. The program name follows a simpler rule: in "C:\Program Files\x\" the last backslash
// does not escape the quote. An empty pair of quotes is still an argument.
TEST(SplitCommandLine, FollowsTheWindowsRules) {
  struct Case {
    const WCHAR* line;
    Args expected;
  } const cases[] = {
      {TEXT("prog \"abc\" d e"), {TEXT("prog"), TEXT("abc"), TEXT("d"), TEXT("e")}},
      {TEXT("prog a\\\\\\b d\"e f\"g h"), {TEXT("prog"), TEXT("a\\\\\\b"), TEXT("de fg"), TEXT("h")}},
      {TEXT("prog a\\\\\\\"b c d"), {TEXT("prog"), TEXT("a\\\"b"), TEXT("c"), TEXT("d")}},
      {TEXT("prog a\\\\\\\\\"b c\" d e"), {TEXT("prog"), TEXT("a\\\\b c"), TEXT("d"), TEXT("e")}},
      {TEXT("prog a\"b\"\" c d"), {TEXT("prog"), TEXT("ab\" c d")}},
      {TEXT("\"C:\\Program Files\\x\\\" a"), {TEXT("C:\\Program Files\\x\\"), TEXT("a")}},
      {TEXT("  prog\t\"\"  x  "), {TEXT("prog"), TEXT(""), TEXT("x")}},
      {TEXT("   "), {}},
      {TEXT(""), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(qvp::SplitCommandLine(c.line), c.expected);
  EXPECT_TRUE(qvp::SplitCommandLine(nullptr).empty());
}

// Quoting and splitting must be inverse, because a child receives its arguments through both. The
// list holds the hard cases: a trailing backslash, backslashes before a quote, an empty argument
// and a tab. The first entry is plain because the program name is split by other rules.
TEST(SplitCommandLine, GivesBackWhatTheQuotingHelperQuoted) {
  const Args arguments = {TEXT("prog"),      TEXT("plain"),  TEXT("with blank"), TEXT("tail\\"),
                          TEXT("quote\"in"), TEXT("\\\\\""), TEXT(""),           TEXT("tab\there")};
  std::basic_string<WCHAR> line;
  for (const auto& a : arguments) {
    if (!line.empty()) line += TEXT(' ');
    qvp::AppendQuotedArgument(line, a);
  }
  EXPECT_EQ(qvp::SplitCommandLine(line.c_str()), arguments);
}

// Gives each test a folder for the child's output and helpers to start it, wait for it and read
// what it wrote. The process id in the folder name keeps test runs going on at the same time
// apart.
class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() / ("qv_process_" + std::to_string(getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Starts the child with the arguments after the program, quoted by the Windows rules.
  BOOL Start(const Args& arguments, PROCESS_INFORMATION& info, LPVOID environment = nullptr, DWORD flags = 0,
             const WCHAR* directory = nullptr) {
    std::basic_string<WCHAR> line;
    // The program has to come first, since CreateProcessW gets no application name below and takes
    // it from the line.
    qvp::AppendQuotedArgument(line, U16(QV_PROCESS_CHILD));
    for (const auto& a : arguments) {
      line += TEXT(' ');
      qvp::AppendQuotedArgument(line, a);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags | CREATE_NO_WINDOW, environment,
                          directory, &startup, &info);
  }

  // Waits for the end before asking for the code, because a running process would report
  // STILL_ACTIVE. The checks are EXPECT and not ASSERT, as the latter works only in functions
  // returning void.
  static DWORD WaitAndCode(const PROCESS_INFORMATION& info) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    return code;
  }

  // A successful start hands over two handles, and each needs its own CloseHandle.
  static void Close(PROCESS_INFORMATION& info) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }

  // Splits the child's output at the NULs. Each NUL ends one part, so an empty argument comes back
  // as an empty string; text after the last NUL would be dropped. Without an output file the
  // result is empty.
  std::vector<std::string> ReadOutput() const {
    std::ifstream in(m_dir / "out.bin", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::vector<std::string> parts;
    std::string all = s.str(), part;
    for (char c : all) {
      if (c == '\0') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    return parts;
  }

  std::filesystem::path m_dir;
};

TEST_F(ChildProcess, ReceivesItsArgumentsEnvironmentAndFolderUnchanged) {
  const std::string out = (m_dir / "out.bin").string();
  std::basic_string<WCHAR> environment = TEXT("QV_CHILD_VALUE=grün = ja");
  // The terminators are added one by one, because appending a literal stops at its first NUL. The
  // block ends with a second NUL after the last entry.
  environment += TEXT('\0');
  environment += TEXT("OTHER=1");
  environment += TEXT('\0');
  environment += TEXT('\0');
  const std::basic_string<WCHAR> folder = U16(m_dir.string());
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(
      Start({TEXT("args"), U16(out), TEXT("two words"), TEXT("quote\"d"), TEXT("back\\slash\\"), TEXT(""), TEXT("ünï")},
            info, environment.data(), CREATE_UNICODE_ENVIRONMENT, folder.c_str()));
  // There is no separate thread id: both fields carry the process id.
  EXPECT_EQ(info.dwThreadId, info.dwProcessId);
  EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
  EXPECT_EQ(WaitAndCode(info), 0u);
  Close(info);
  // The value itself contains "=", so only the first one may separate name and value. The
  // non-ASCII texts must arrive as UTF-8 after their way through UTF-16.
  const std::vector<std::string> expected = {"two words", "quote\"d",      "back\\slash\\",        "",
                                             "ünï",       "env=grün = ja", "cwd=" + m_dir.string()};
  EXPECT_EQ(ReadOutput(), expected);
}

TEST_F(ChildProcess, HandlesSignalAtExitWithTheExitCode) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start({TEXT("exit"), TEXT("42")}, info));
  EXPECT_EQ(WaitForSingleObject(info.hThread, 60000), WAIT_OBJECT_0);  // the second handle names the same process
  EXPECT_EQ(WaitAndCode(info), 42u);
  Close(info);
}

TEST_F(ChildProcess, RunsStillUntilTerminatedWithTheGivenCode) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start({TEXT("hang")}, info));
  // A timeout of 0 only polls the state, so a child that still runs gives WAIT_TIMEOUT at once.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  ASSERT_TRUE(TerminateProcess(info.hProcess, 7));
  // The code given to TerminateProcess must be reported, although the child did not exit by
  // itself.
  EXPECT_EQ(WaitAndCode(info), 7u);
  EXPECT_FALSE(TerminateProcess(info.hProcess, 8));  // it has ended already
  Close(info);
}

TEST_F(ChildProcess, FindsAProgramWithoutItsExeSuffixAndRefusesAMissingOne) {
  const std::basic_string<WCHAR> withExe = U16(std::string(QV_PROCESS_CHILD) + ".exe");
  // With an application name given, the first word is only what the child sees as argv[0] and need
  // not name the program.
  std::basic_string<WCHAR> line = TEXT("child exit 5");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(
      CreateProcessW(withExe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(WaitAndCode(info), 5u);
  Close(info);

  const std::basic_string<WCHAR> missing = U16((m_dir / "absent").string());
  std::basic_string<WCHAR> missingLine = missing;
  EXPECT_FALSE(
      CreateProcessW(nullptr, missingLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // An unsupported flag makes the start fail instead of being ignored; otherwise the caller would
  // wait to resume a child that already runs.
  EXPECT_FALSE(Start({TEXT("exit"), TEXT("0")}, info, nullptr, CREATE_SUSPENDED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// EXPECT_EXIT runs each statement in a child process, so the test program survives. Both the
// pseudo handle and a handle from OpenProcess must work.
TEST(OwnProcess, TerminateEndsItAtOnceWithTheCode) {
  EXPECT_EXIT(TerminateProcess(GetCurrentProcess(), 3), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        HANDLE self = OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
        TerminateProcess(self, 4);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(OwnProcess, OpensOnlyItselfAndKnowsItsSession) {
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(self, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  CloseHandle(self);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1), nullptr);  // init: another process
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_NE(session, 0u);
  // A process that starts a session of its own (as a host the browser starts) stays in the login's.
  pid_t child = fork();
  // setsid makes the child leader of a new session, so its kernel session id now differs from the
  // parent's. The reported id must still equal the parent's. The child leaves through _exit so
  // that it does not run the test program's exit handlers, and passes the outcome on as its exit
  // status.
  if (child == 0) {
    setsid();
    DWORD own = 0;
    _exit(ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own) && own == session ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This id is above the highest process id Linux hands out, so no such process can exist.
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &session));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(RandS, DrawsFromTheSystemSourceAndRefusesANullPointer) {
  EXPECT_EQ(rand_s(nullptr), EINVAL);
  std::set<unsigned> seen;
  for (int i = 0; i < 64; ++i) {
    unsigned value = 0;
    ASSERT_EQ(rand_s(&value), 0);
    seen.insert(value);
  }
  // Among 64 random 32-bit values a repeat is very unlikely. The bound leaves room for one, but a
  // constant or short-cycled source fails.
  EXPECT_GT(seen.size(), 60u);
}

// Must stay a function of its own, so that the captured address can be compared with its start.
// The volatile marker forces a real stack slot, and the empty asm after the call prevents a tail
// call, which would put the return address in the caller instead. The address in local is stale
// after the return and serves only as a number.
__attribute__((noinline)) void CaptureHere(CONTEXT* context, const void** local) {
  volatile int marker = 1;
  *local = const_cast<const int*>(&marker);
  RtlCaptureContext(context);
  asm volatile("" ::: "memory");
}

TEST(RtlCaptureContext, RecordsTheCallersStateAfterTheCall) {
  CONTEXT context{};
  const void* local = nullptr;
  CaptureHere(&context, &local);
  EXPECT_EQ(context.ContextFlags, CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT);
  const auto rip = static_cast<uintptr_t>(context.Rip);
  const auto function = reinterpret_cast<uintptr_t>(&CaptureHere);
  // The captured address is the one after the call, so it lies past the function's start; 4096
  // bytes is a generous limit for so small a body.
  EXPECT_GT(rip, function);
  EXPECT_LT(rip, function + 4096);
  EXPECT_EQ(qvp::ModuleFromAddress(reinterpret_cast<void*>(rip)),
            qvp::ModuleFromAddress(reinterpret_cast<const void*>(&CaptureHere)));
  const auto at = reinterpret_cast<uintptr_t>(local);
  EXPECT_LE(context.Rsp, at);  // the caller's locals lie above its stack pointer
  EXPECT_LT(at - context.Rsp, 65536u);
  EXPECT_EQ(context.Rsp % 8, 0u);
  // The register is stored in two places of the context, and both must agree.
  EXPECT_EQ(context.MxCsr, context.FltSave.MxCsr);
  EXPECT_NE(context.SegCs, 0);
}

}  // namespace

namespace {

// Prints the record to stderr, where EXPECT_EXIT looks for its pattern. For an access violation
// the first information entry is 1 for a write and the second is the address. The return value
// ends the process with the exception code.
LONG WINAPI ReportAccessViolation(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  fprintf(stderr, "code %08X write %u at %llx rip-set %d\n", record.ExceptionCode,
          static_cast<unsigned>(record.ExceptionInformation[0]),
          static_cast<unsigned long long>(record.ExceptionInformation[1]), pointers->ContextRecord->Rip != 0);
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI OtherFilter(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }

// An exit status keeps only the low eight bits, so C0000005 arrives as 0x05. The fault happens in
// the child process of EXPECT_EXIT.
TEST(UnhandledExceptionFilter, SeesAFaultWithItsAddressAndEndsTheProcessWithTheCode) {
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(ReportAccessViolation);
        *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10)) = 1;
      },
      ::testing::ExitedWithCode(0x05), "code C0000005 write 1 at 10 rip-set 1");
  // The filter set above existed only in that child, so here the previous one is still null. The
  // next call removes OtherFilter again for later tests.
  EXPECT_EQ(SetUnhandledExceptionFilter(OtherFilter), nullptr);
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &OtherFilter);
}

TEST(RuntimeHandlers, SetReturnsThePreviousAndTheRuntimeCallsTheHandler) {
  // Static, because a lambda has to be without captures to convert to the plain function pointer
  // the runtime takes.
  static int calls = 0;
  auto handler = [](const WCHAR*, const WCHAR*, const WCHAR*, unsigned, uintptr_t) { ++calls; };
  EXPECT_EQ(_set_invalid_parameter_handler(handler), nullptr);
  // The handler returns, and so does this call: with a handler set, the process goes on.
  _invalid_parameter_noinfo();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(_set_invalid_parameter_handler(nullptr), handler);
  // Without a handler the same call ends the process.
  EXPECT_DEATH(_invalid_parameter_noinfo(), "");
  // Unlike the invalid parameter handler, this one cannot keep the process alive by returning: the
  // text appears and the process still dies.
  EXPECT_DEATH(
      {
        _set_purecall_handler([] { fprintf(stderr, "pure call seen\n"); });
        _purecall();
      },
      "pure call seen");
  // The handler was set in the child of the death test, so this process has none.
  EXPECT_EQ(_get_purecall_handler(), nullptr);
}

}  // namespace
