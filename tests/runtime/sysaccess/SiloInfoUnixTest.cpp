// The silo file's owner where users are Unix users: another user's file, made so with chown.
#include "SiloTestSupport.h"

#include <unistd.h>
#include "qvWString.h"

using UnixSiloInfo = CSiloFixture;

TEST_F(UnixSiloInfo, AFileOfAnotherUserIsSkippedAlthoughOnlyItsOwnerMayWriteIt) {
  if (geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  WriteIni("Program Files", Ini("{11111111-2222-3333-4444-555555555555}"));
  WriteIni("Program Files/Korvane", Ini(kSilo));
  ASSERT_EQ(chown((m_folder + "/Program Files/Korvane/isolate.ini").c_str(), 65534, 65534), 0);
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  WCHAR path[MAX_PATH];
  ASSERT_EQ(qv::FindIsolateIni(path), 0u);
  EXPECT_EQ(qv::WString(path), Drive(TEXT("\\Program Files\\isolate.ini")));
  EXPECT_TRUE(capture.Contains("belongs to S-1-22-1-65534"));
}
