// qvNativeHost ended by SIGTERM and SIGINT, as Chromium on Linux ends it (Chrome on Windows
// terminates the host's process instead): goodbye, and exit code 0.
#include <csignal>

#include "NativeHostFixture.h"

using namespace programs;

TEST_F(NativeHost, SigtermEndsTheHostWhileTheBrowserReadsNothing) {
  OpenServer();
  auto host = StartHost();
  const qv::WString endpoint = ExpectGreeting();
  // More than the host queues: a delivery waits for room as well as the writing.
  const std::string big = ObjectOfSize(1000000);
  for (int k = 0; k < 10; ++k) ASSERT_EQ(SendToHost(endpoint, big), S_OK) << k;
  host->Signal(SIGTERM);
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, SigtermAndSigintSayGoodbyeAndEndWithZero) {
  struct {
    int signal;
    bool browserWasSlow;  // the host's thread that waits for room in standard output was made
  } const cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    OpenServer();
    auto host = StartHost();
    const qv::WString endpoint = ExpectGreeting();
    if (c.browserWasSlow) {
      // More than the pipe holds before anything is read, then all of it read.
      const std::string big = ObjectOfSize(300000);
      for (int k = 0; k < 3; ++k) ASSERT_EQ(SendToHost(endpoint, big), S_OK) << k;
      std::string frame;
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(host->ReadFrame(frame)) << k;
    }
    host->Signal(c.signal);  // standard input stays open, as Chromium leaves it before SIGTERM
    Received r;
    ASSERT_TRUE(m_recorder->WaitFor(1, r)) << c.signal << " " << c.browserWasSlow;
    EXPECT_EQ(r.text, "goodbye");
    EXPECT_EQ(host->WaitForExit(), 0) << c.signal << " " << c.browserWasSlow;
    CloseServer();
  }
}
