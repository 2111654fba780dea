// The trace file that a service host and its native hosts share.
#include <windows.h>
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../../support/AppendingWriter.h"
#include "../../support/TempFolder.h"

namespace {

constexpr GUID kProvider = {0x2f7c41d3, 0x8a6e, 0x4b1f, {0x9d, 0x02, 0x5e, 0x73, 0xa4, 0x18, 0xc6, 0x3b}};
constexpr int kLines = 2000;

// Another process appending while this one traces: no line of either is written over.
TEST(TraceFile, AnotherWritersLinesAreNeverWrittenOver) {
  // The file is the one named when the process traces first; a run that traces already has opened
  // its sink before this case could name one.
  if (std::getenv("QV_TRACE") != nullptr) GTEST_SKIP() << "the run traces already";
  const std::string folder = testsupport::MakeTempFolder("qvtrace");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/trace.log";
  testsupport::SetEnvironment("QV_TRACE_FILE", path);
  testsupport::SetEnvironment("QV_TRACE", "error");
  QVTRACEHANDLE provider = QvTraceRegister(&kProvider, "tracefile");
  ASSERT_TRUE(QvTraceIsEnabled(provider, TRACE_LEVEL_ERROR));
  testsupport::CAppendingWriter other(path);
  std::thread writer([&other] {
    for (int i = 0; i < kLines; ++i) other.Write("other " + std::to_string(i) + "\n");
  });
  for (int i = 0; i < kLines; ++i)
    QvTraceWriteA(provider, TRACE_LEVEL_ERROR, __FILE__, 1, ("mine " + std::to_string(i)).c_str());
  writer.join();
  int mine = 0, others = 0;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("other ", 0) == 0)
      ++others;
    else if (line.find(" tracefile ") != std::string::npos && line.find(" mine ") != std::string::npos)
      ++mine;
  }
  EXPECT_EQ(mine, kLines);
  EXPECT_EQ(others, kLines);
  in.close();
  // The trace file stays open until the process ends.
  testsupport::RemoveTempFolder(folder);
}

}  // namespace
