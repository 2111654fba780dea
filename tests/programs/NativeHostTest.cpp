// qvNativeHost from a copy of a fresh installation, through its pipes, against a test server of
// the user-session channel: greeting, relay both ways, the browser's limits, bad input, goodbye,
// reconnection and its notice, bad origins and a library the installation does not trust.
#include "NativeHostFixture.h"

using namespace programs;

TEST_F(NativeHost, GreetsRelaysBothWaysAndSaysGoodbyeWhenItsInputEnds) {
  OpenServer();
  auto host = StartHost({kOrigin, "--parent-window=0"});  // Chromium's other switches are not ours
  const qv::WString endpoint = ExpectGreeting();
  const std::string message = "{\"messageName\":\"chromeSetId\",\"windowId\":7,\"text\":\"gr\xC3\xBC\xC3\x9F\"}";
  ASSERT_TRUE(host->WriteFrame(message));
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, message);
  EXPECT_EQ(r.kind, 3u);
  ASSERT_EQ(SendToHost(endpoint, "{\"answer\":1}\n"), S_OK);
  std::string frame;
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame, "{\"answer\":1}\n");
  host->CloseInput();
  ASSERT_TRUE(m_recorder->WaitFor(2, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(r.kind, 3u);
  EXPECT_EQ(host->WaitForExit(), 0);
}

// Line ends and Ctrl+Z are plain bytes of a frame, in its length and in its text, both ways: a
// stream in text mode would add "\r" before "\n" or end at 0x1A.
TEST_F(NativeHost, FramesCarryLineEndsAndControlZUnchangedBothWays) {
  OpenServer();
  auto host = StartHost();
  const qv::WString endpoint = ExpectGreeting();
  // Lengths 0x1A, 0x0D0A and 0x0A0D put those bytes into the length itself.
  auto text = [](size_t size, const std::string& inside) {
    return "{\r\n\"a\":\n\"" + inside + std::string(size - 12 - inside.size(), 'x') + "\"\r}";
  };
  const std::vector<std::string> frames = {text(0x1A, "\\u001a"), text(0x0D0A, "\\r\\n"), text(0x0A0D, "\\n\\r")};
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_TRUE(host->WriteFrame(frames[k]));
    Received r;
    ASSERT_TRUE(m_recorder->WaitFor(1 + k, r)) << k;
    EXPECT_EQ(r.text, frames[k]) << k;
  }
  for (const std::string& frame : frames) ASSERT_EQ(SendToHost(endpoint, frame), S_OK);
  for (size_t k = 0; k < frames.size(); ++k) {
    std::string back;
    ASSERT_TRUE(host->ReadFrame(back)) << k;
    EXPECT_EQ(back, frames[k]) << k;
  }
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, WritesOneMebibyteToTheBrowserAndDropsAnythingLonger) {
  OpenServer();
  auto host = StartHost();
  const qv::WString endpoint = ExpectGreeting();
  ASSERT_EQ(SendToHost(endpoint, ObjectOfSize(1048576)), S_OK);
  ASSERT_EQ(SendToHost(endpoint, ObjectOfSize(1048577)), S_OK);
  ASSERT_EQ(SendToHost(endpoint, "[1]"), S_OK);  // no object: dropped too
  ASSERT_EQ(SendToHost(endpoint, "{\"after\":true}"), S_OK);
  std::string frame;
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame.size(), 1048576u);
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame, "{\"after\":true}");
  EXPECT_NE(Traces().find("at most 1048576"), std::string::npos);
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, DropsBadFramesFromTheBrowserAndStaysUp) {
  OpenServer();
  auto host = StartHost();
  ExpectGreeting();
  const std::vector<std::string> bad = {
      "",                                  // empty
      "not json",                          // no JSON at all
      "[1,2]",                             // not an object
      "\"text\"",                          // not an object
      "nmhhello",                          // no greeting can come from the browser
      "goodbye",                           //
      "{\"a\":1} {\"b\":2}",               // something after the value
      "{\"a\":\"\xFF\"}",                  // not UTF-8
      "{\"a\":\"\xC0\xAF\"}",              // an overlong form
      "{\"a\":\"\xED\xA0\x80\"}",          // an encoded surrogate
      std::string("{\"a\":\"b\0c\"}", 11),  // a zero byte the channel's string would cut
      std::string(1000, '[') + std::string(1000, ']'),  // deeper than the reader goes
  };
  for (const std::string& frame : bad) ASSERT_TRUE(host->WriteFrame(frame));
  // Longer than the host takes: read to its end and dropped, and the stream stays in step.
  ASSERT_TRUE(host->WriteFrame(std::string(8u * 1024u * 1024u + 1, ' ')));
  ASSERT_TRUE(host->WriteFrame("{\"good\":1}"));
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "{\"good\":1}");
  EXPECT_TRUE(WaitForTrace("at most 8388608 are taken"));
  EXPECT_NE(Traces().find("no JSON object in UTF-8"), std::string::npos);
  host->CloseInput();
  ASSERT_TRUE(m_recorder->WaitFor(2, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(m_recorder->Count(), 3u);
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, AServiceThatStallsLosesNoFrameAndKeepsTheirOrder) {
  OpenServer();
  m_recorder->CloseGate();
  auto host = StartHost();
  ExpectGreeting();
  // More than a connection queues: whatever the channel cannot take yet, the host waits for.
  constexpr int kFrames = 200;
  std::thread writer([&] {
    for (int k = 0; k < kFrames; ++k) host->WriteFrame("{\"n\":" + std::to_string(k) + ",\"p\":\"" + std::string(64000, 'x') + "\"}");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m_recorder->OpenGate();
  writer.join();
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(kFrames, r));
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(m_recorder->WaitFor(1 + k, r));
    ASSERT_EQ(r.text.compare(0, 5 + std::to_string(k).size(), "{\"n\":" + std::to_string(k)), 0) << k;
  }
  EXPECT_EQ(Traces().find("dropped"), std::string::npos);
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, ABrowserSlowToReadGetsEveryFrameWholeAndInOrder) {
  OpenServer();
  auto host = StartHost();
  const qv::WString endpoint = ExpectGreeting();
  // Far more than the pipe holds, large frames among small ones, all sent before anything is read.
  constexpr int kFrames = 120;
  auto text = [](int k) {
    return "{\"n\":" + std::to_string(k) + ",\"p\":\"" + std::string(k % 3 == 0 ? 60000 : 10 * k, 'x') + "\"}";
  };
  for (int k = 0; k < kFrames; ++k) ASSERT_EQ(SendToHost(endpoint, text(k)), S_OK) << k;
  std::string frame;
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(host->ReadFrame(frame)) << k;
    ASSERT_EQ(frame, text(k)) << k;
  }
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
  EXPECT_EQ(Traces().find("dropped"), std::string::npos);
}

TEST_F(NativeHost, InputEndingInsideAFrameEndsTheHostWithGoodbye) {
  OpenServer();
  auto host = StartHost();
  ExpectGreeting();
  std::string partial = CChild::Frame(std::string(100, 'x')).substr(0, 14);
  ASSERT_TRUE(host->WriteRaw(partial));
  host->CloseInput();
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, GreetsAServerThatComesLaterOrAgainAndAsksForWhatWasDropped) {
  auto host = StartHost();  // before any server: it keeps trying
  ASSERT_TRUE(WaitForTrace("is not there yet"));
  OpenServer();
  ExpectGreeting();
  EXPECT_EQ(Traces().find("servicePluginReconnect"), std::string::npos);

  // The service restarts; a frame that comes while it is away is dropped.
  CloseServer();
  ASSERT_TRUE(WaitForTrace("the service closed the connection"));
  ASSERT_TRUE(host->WriteFrame("{\"lost\":1}"));
  ASSERT_TRUE(WaitForTrace("no service is connected"));
  OpenServer();
  const qv::WString endpoint = ExpectGreeting();
  std::string frame;
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame, kNotice);  // written by the host itself, after the greeting
  ASSERT_TRUE(host->WriteFrame("{\"again\":1}"));
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "{\"again\":1}");
  EXPECT_EQ(r.sender, endpoint);
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, RefusesToRunWithoutAValidCallerOrigin) {
  OpenServer();
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {},
           {"--parent-window=0"},
           {"chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcja/"},
           {"chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaq/"},
           {"chrome-extension://BGILOEKMNHDPCFAJBGIOKEMNLHDPCJAF/"},
           {"chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf"},
           {"https://bgiloekmnhdpcfajbgiokemnlhdpcjaf/"}}) {
    auto host = StartHost(arguments);
    EXPECT_EQ(host->WaitForExit(), 1) << (arguments.empty() ? std::string("(none)") : arguments[0]);
  }
  EXPECT_NE(Traces().find("without a caller origin"), std::string::npos);
  EXPECT_EQ(m_recorder->Count(), 0u);
}

TEST_F(NativeHost, AnInterProcessLibraryTheInstallationDoesNotTrustIsNotLoaded) {
  OpenServer();
  const fs::path untrusted = m_traces.Path() / "untrusted";
  // Its programs and configuration; the data folder holds the live sockets.
  fs::create_directories(untrusted);
  for (const char* part : {"bin", "registry"}) {
    if (fs::exists(Root() / part)) fs::copy(Root() / part, untrusted / part, fs::copy_options::recursive);
  }
  fs::create_directory(untrusted / "data");
  fs::permissions(untrusted / "data", fs::perms::owner_all, fs::perm_options::replace);
  std::string trust = ReadWhole(untrusted / "bin" / "trust.lst");
  std::string kept;
  std::istringstream lines(trust);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(std::string("qvIPC") + QV_MODULE_SUFFIX) == std::string::npos) kept += line + "\n";
  }
  { std::ofstream(untrusted / "bin" / "trust.lst", std::ios::trunc) << kept; }
  auto host = StartHost({kOrigin}, untrusted);
  EXPECT_EQ(host->WaitForExit(), 1);
  EXPECT_NE(Traces().find("cannot be had"), std::string::npos);
  EXPECT_EQ(m_recorder->Count(), 0u);
}
