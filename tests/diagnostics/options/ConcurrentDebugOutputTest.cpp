/*
 * Starts several threads together on a module log that has not read its settings yet, then takes
 * the log file apart to see that no line was lost or mixed with another. The settings go into the
 * registry first, the threads write, and a reset closes the file before it is read.
 */
#include "DiagTestSupport.h"
#include "../../support/StartLine.h"
#include "qvDebugOutput.h"

#include <set>
#include <thread>
#include <vector>

namespace {

using ConcurrentDebugOutput = CDiagFixture;

// Threads that write first race on the one-time configuration and then on the file; every line
// must arrive whole and once.
TEST_F(ConcurrentDebugOutput, LinesFromManyThreadsArriveWholeWhileTheLogConfiguresItself) {
  // The log is shared by the whole process; after the reset, the first write below is what
  // configures it.
  qv::GetModuleDebugOutput().ResetForTest();
  std::filesystem::create_directories(m_folder + "/logs");
  // AppendNewLine keeps its default of 1, which gives the "\r\n" the text is split on later.
  SetDwords(TEXT("DebugOutput"), {{TEXT("DebugType"), 1},
                                  {TEXT("OutputToDebugger"), 0},
                                  {TEXT("OutputToFile"), 1},
                                  {TEXT("AppendProcessIdToFile"), 0},
                                  {TEXT("PrependDateTime"), 0},
                                  {TEXT("PrependModuleName"), 0},
                                  {TEXT("PrependProcessId"), 0},
                                  {TEXT("PrependThreadId"), 0},
                                  {TEXT("PrependType"), 0}});
  SetString(TEXT("DebugOutput"), TEXT("Directory"), Drive(TEXT("\\logs")));
  constexpr int kThreads = 6, kLines = 200;
  testsupport::CStartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &start] {
      start.ArriveAndWait();
      for (int i = 0; i < kLines; ++i) qv::LogDebugError(TEXT("thread %d line %d of a longer text"), t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  qv::GetModuleDebugOutput().ResetForTest();  // closes the file

  std::string bytes = ReadBytes(m_folder + "/logs/qvSvcChromiumPlugin_QV.log");
  ASSERT_GE(bytes.size(), 2u);
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text;
  // Skips the two-byte mark and keeps the low byte of each UTF-16 unit, enough for ASCII text.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i];
  std::set<std::string> seen;
  size_t start_ = 0, end = 0;
  while ((end = text.find("\r\n", start_)) != std::string::npos) {
    seen.insert(text.substr(start_, end - start_));
    start_ = end + 2;
  }
  // Nothing may follow the last "\r\n", or a line was cut short.
  EXPECT_EQ(start_, text.size());
  // 6 threads of 200 lines give 1200 different texts.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.count("thread 3 line 77 of a longer text"), 1u);
  qv::GetModuleDebugOutput().ResetForTest();
}

}  // namespace
