/*
 * Pins down how the memory and file streams behave: reads and writes share one position that moves
 * on by what was transferred, and the size grows when a write passes the end or SetSize asks for
 * it. Transfers are whole or they fail. A position may equal the size but not exceed it. SetSize
 * puts the position back to 0, so code that goes on elsewhere must call SetPosition first. The
 * file test works on a temporary file that it creates and removes itself.
 */
#include <qvplatform/trace.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ArchiveTestUtil.h"
#include "qvFileStreamImpl.h"
#include "qvMemoryStreamImpl.h"
#include "qvWString.h"

using qv::CObjectPtr;
using qv::IDataStream;
using qvtest::NewStream;
using qvtest::Position;

TEST(MemoryStream, GrowsByExactlyWhatIsWrittenPastTheEnd) {
  auto stream = NewStream();
  uint64_t size = 1;
  EXPECT_TRUE(stream->GetSize(&size));
  EXPECT_EQ(size, 0u);
  char byte = 0;
  EXPECT_FALSE(stream->Read(&byte, 1));

  const char ten[] = "0123456789";
  ASSERT_TRUE(stream->Write(ten, 10));
  EXPECT_EQ(Position(stream), 10u);
  ASSERT_TRUE(stream->SetPosition(4));
  ASSERT_TRUE(stream->Write("ab", 2));  // inside: size stays
  stream->GetSize(&size);
  EXPECT_EQ(size, 10u);
  ASSERT_TRUE(stream->SetPosition(4));
  // Eight bytes from position 4 end at 12, so six of them replace old bytes and two extend the
  // stream.
  ASSERT_TRUE(stream->Write("abcdefgh", 8));  // past the end by 2
  stream->GetSize(&size);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(qvtest::StreamBytes(stream), qvtest::Bytes({'0', '1', '2', '3', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
}

// The room kept ahead of writes never shows: not in the size, not in the buffer handed out, and
// what a later growth exposes is zero.
TEST(MemoryStream, RoomKeptAheadOfWritesStaysOutOfSight) {
  auto stream = NewStream();
  for (int k = 0; k < 300; ++k) {
    const char byte = static_cast<char>(k);
    ASSERT_TRUE(stream->Write(&byte, 1));
  }
  uint64_t size = 0;
  stream->GetSize(&size);
  EXPECT_EQ(size, 300u);
  // Position 300 would be the end and allowed; 301 is refused even if the buffer has room there.
  EXPECT_FALSE(stream->SetPosition(301));
  ASSERT_TRUE(stream->SetPosition(299));
  char two[2];
  // One byte is left at position 299, so asking for two fails as a whole.
  EXPECT_FALSE(stream->Read(two, 2));
  auto* memory = static_cast<qv::CMemoryStreamImpl*>(stream.Get())->GetMemory();
  ASSERT_EQ(memory->GetSize(), 300u);
  // The loop stored k cut to one byte, so the last one is 299 - 256 = 43.
  EXPECT_EQ(static_cast<const uint8_t*>(memory->GetData())[299], 299 % 256);

  // Cut, written past the cut, then grown: the bytes beyond what was written read as zero.
  ASSERT_TRUE(stream->SetSize(10));
  // Needed because SetSize rewound the position. The write then makes the size 11, and growing to
  // 20 exposes bytes 11 to 19, which held 11 to 19 before the cut. They must have been cleared to
  // read as zero.
  ASSERT_TRUE(stream->SetPosition(10));
  ASSERT_TRUE(stream->Write("x", 1));
  ASSERT_TRUE(stream->SetSize(20));
  const qvtest::Bytes bytes = qvtest::StreamBytes(stream);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes[9], 9);
  EXPECT_EQ(bytes[10], 'x');
  for (size_t k = 11; k < 20; ++k) EXPECT_EQ(bytes[k], 0) << k;
}

TEST(MemoryStream, PositionsAndReadsStayInsideTheSize) {
  auto stream = NewStream(qvtest::Bytes(10, 7));
  EXPECT_TRUE(stream->SetPosition(10));
  EXPECT_FALSE(stream->SetPosition(11));
  ASSERT_TRUE(stream->SetPosition(6));
  char buffer[8];
  EXPECT_FALSE(stream->Read(buffer, 5));  // four remain
  EXPECT_EQ(Position(stream), 6u) << "a failed read leaves the position";
  EXPECT_TRUE(stream->Read(buffer, 4));

  ASSERT_TRUE(stream->SetPosition(5));
  ASSERT_TRUE(stream->SetSize(100));
  EXPECT_EQ(Position(stream), 0u);
  uint64_t size = 0;
  stream->GetSize(&size);
  EXPECT_EQ(size, 100u);
}

TEST(MemoryStream, ReadAtAndWriteAtMoveThenTransferAsSetPositionThenReadOrWrite) {
  CObjectPtr<qv::CMemoryStreamImpl> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  ASSERT_TRUE(stream->WriteAt(0, "0123456789", 10));
  ASSERT_TRUE(stream->WriteAt(8, "abcd", 4));  // past the end by 2
  uint64_t size = 0;
  stream->GetSize(&size);
  EXPECT_EQ(size, 12u);
  // The second write started at 8 and moved 4 on. The read below ends at 2 + 3 = 5 in the same
  // way.
  EXPECT_EQ(Position(stream), 12u);
  char buffer[8] = {};
  ASSERT_TRUE(stream->ReadAt(2, buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(Position(stream), 5u);

  // Counts error traces from here on: each of the four failing calls below must leave exactly one.
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  EXPECT_FALSE(stream->ReadAt(13, buffer, 1));
  EXPECT_EQ(Position(stream), 5u) << "a position past the end is refused";
  // Position 10 is valid in a stream of 12, so the move happens before the read finds only two
  // bytes. A failed ReadAt or WriteAt can thus still change the position.
  EXPECT_FALSE(stream->ReadAt(10, buffer, 3));
  EXPECT_EQ(Position(stream), 10u) << "a short read leaves the position where the move put it";
  EXPECT_FALSE(stream->WriteAt(3, nullptr, 2));
  EXPECT_EQ(Position(stream), 3u);
  EXPECT_FALSE(stream->WriteAt(20, "x", 1));
  EXPECT_EQ(Position(stream), 3u);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 4u);
}

TEST(MemoryStream, AnswersOnlyTheStreamInterface) {
  auto stream = NewStream();
  // Starts as a non-null pointer, so the null expected after the refused query must have been
  // written by it.
  void* out = &out;
  EXPECT_EQ(stream->QueryInterface(qv::IID_IPersistable, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(stream->QueryInterface(qv::IID_IDataStream, nullptr), qv::Result::InvalidArgument);
  ASSERT_EQ(stream->QueryInterface(qv::IID_IDataStream, &out), qv::Result::Ok);
  // A successful query adds a reference, which has to be given back here.
  static_cast<IDataStream*>(out)->Release();
}

TEST(FileStream, SetSizeTruncatesAndRewinds) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("qvfilestream-" + std::to_string(GetCurrentProcessId()))).string();
  // Creates the file, since OPEN_EXISTING below does not. The process id in the name keeps
  // parallel runs apart.
  std::ofstream(path).flush();
  qv::WString wide(path.begin(), path.end());
  {
    // The inner block releases the stream before the file is removed; it is opened with share mode
    // 0.
    CObjectPtr<qv::CFileStreamImpl> stream;
    stream.Attach(qv::CFileStreamImpl::Create());
    ASSERT_TRUE(stream->GetFile()->Open(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0));
    ASSERT_TRUE(stream->Write("0123456789", 10));
    ASSERT_TRUE(stream->SetSize(4));
    uint64_t size = 0;
    EXPECT_TRUE(stream->GetSize(&size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Position(stream), 0u);
    char buffer[5] = {};
    EXPECT_FALSE(stream->Read(buffer, 5)) << "only whole transfers succeed";
    // Sets the position explicitly before reading again, so the result does not depend on where
    // the failed read left it.
    ASSERT_TRUE(stream->SetPosition(0));
    EXPECT_TRUE(stream->Read(buffer, 4));
    EXPECT_EQ(std::string(buffer), "0123");
  }
  std::filesystem::remove(path);
}
