// What the crash handler's tests share: a folder of each test's own, the library's pointers, the
// dump's threads and how a process the handler ended looks to the test.
#pragma once

#include "qvCrashHandler.h"

#include "MiniDumpReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include "qvWString.h"

namespace crashtest {

namespace fs = std::filesystem;

// The exception codes the dumps name (QV_ACCESS_VIOLATION_CODE, QV_STACK_OVERFLOW_CODE): the
// system's, or the fault signal where faults are signals.
inline constexpr uint32_t kAccessViolationCode = QV_ACCESS_VIOLATION_CODE;
inline constexpr uint32_t kStackOverflowCode = QV_STACK_OVERFLOW_CODE;

// A write to `address`, which no page holds; the compiler cannot see the address.
inline void WriteTo(uintptr_t address) {
  volatile uintptr_t where = address;
  *reinterpret_cast<volatile int*>(where) = 1;
}

inline qv::WString U16(const std::string& s) { return qv::WString(s.begin(), s.end()); }

// The handler ends the process with 0xFFFFFFFF: all of it where exit codes are 32 bits, its low
// byte where they are 8.
inline bool EndedByTheHandler(int status) {
  return ::testing::ExitedWithCode(-1)(status) || ::testing::ExitedWithCode(255)(status);
}

inline void ExpectPointers(const qv::CDbgHelpLibrary& lib, bool dump, bool walk, bool undecorate, bool undecorateW,
                           bool table, bool base) {
  EXPECT_EQ(lib.GetMiniDumpWriteDump() != nullptr, dump);
  EXPECT_EQ(lib.GetStackWalk64() != nullptr, walk);
  EXPECT_EQ(lib.GetUnDecorateSymbolName() != nullptr, undecorate);
  EXPECT_EQ(lib.GetUnDecorateSymbolNameW() != nullptr, undecorateW);
  EXPECT_EQ(lib.GetSymFunctionTableAccess64() != nullptr, table);
  EXPECT_EQ(lib.GetSymGetModuleBase64() != nullptr, base);
}

// A dump file read back; under Wine the reader allows the one string Wine's writer leaves open.
inline qvtest::CMiniDump ReadDump(const fs::path& path) { return qvtest::CMiniDump(path.string(), QV_UNDER_WINE); }

inline const qvtest::CDumpThread* FindThread(const qvtest::CMiniDump& dump, unsigned long id) {
  for (const qvtest::CDumpThread& thread : dump.threads) {
    if (thread.id == id) return &thread;
  }
  return nullptr;
}
inline bool HasThread(const qvtest::CMiniDump& dump, unsigned long id) { return FindThread(dump, id) != nullptr; }

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by the test program and the test, not by the process: where a death test's child runs
    // the test again from its start, it finds the same folder.
    WCHAR program[MAX_PATH * 4] = {};
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH * 4);
    const size_t which = std::hash<qv::WString>{}(qv::WString(program, length));
    m_dir = fs::temp_directory_path() / ("qv_crash_" + std::to_string(which) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  // A copy of the callback program of this test's own, so that parallel tests do not share its output.
  std::string CopyCallback() const {
    const fs::path program(QV_CRASH_CALLBACK);
    const fs::path copy = m_dir / ("callback" + program.extension().string());
    fs::copy_file(program, copy);
    return copy.string();
  }
  fs::path m_dir;
};

}  // namespace crashtest
