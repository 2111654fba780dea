// Attachments when the disk fills up or the writer dies: a file-size limit of the process and
// a child killed by a signal stand for them.
#include "StoreTestSupport.h"

#include <csignal>
#include <sys/resource.h>
#include "qvWString.h"

namespace {

using Attachment = CStoreFixture;

// The file-size limit of the process, so that writes past an offset fail as on a full disk.
class CFileSizeLimit {
 public:
  explicit CFileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &m_saved);
    m_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = m_saved;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~CFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_saved);
    signal(SIGXFSZ, m_handler);
  }

 private:
  rlimit m_saved{};
  sighandler_t m_handler;
};

TEST_F(Attachment, AFailedCopyAtTheEndLeavesTheFileAsItWas) {
  const qv::WString dump = Write("dump.dmp", Pattern(100000));
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
  const std::string before = Bytes("a.dat");
  {
    CFileSizeLimit limit(before.size() + 50000);
    EXPECT_EQ(store.AddDumpAttachment(dump.c_str(), dump.c_str()), E_FAIL);
  }
  EXPECT_EQ(Bytes("a.dat"), before);
  ASSERT_EQ(store.UpdateInstance(Update(2).Get()), S_OK);  // the store goes on
  store.Close();
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"), OPEN_EXISTING, 4)), S_OK);
  EXPECT_TRUE(store.GetAttachments().empty());
  EXPECT_EQ(Walk(Bytes("a.dat")).size(), 2u);
}

TEST_F(Attachment, AFailedCopyIntoAFreeBlockLeavesItFree) {
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
  ASSERT_EQ(store.UpdateInstance(Update(300).Get()), S_OK);
  const uint64_t freed = store.GetStoreHeader().updateOffset;
  const qv::WString small = Write("small.dmp", Pattern(100));
  ASSERT_EQ(store.AddDumpAttachment(TEXT("first"), small.c_str()), S_OK);  // keeps the freed block inside the file
  ASSERT_EQ(store.UpdateInstance(Update(600).Get()), S_OK);                // moves: its old block is free now
  auto blocks = Walk(Bytes("a.dat"));
  ASSERT_EQ(blocks[1].header.ownOffset, freed);
  ASSERT_EQ(blocks[1].header.used, 0u);
  const qv::WString dump = Write("dump.dmp", Pattern(blocks[1].header.capacity - 40 - 200));
  const std::string before = Bytes("a.dat");
  {
    CFileSizeLimit limit(freed + 40 + 400);
    EXPECT_EQ(store.AddDumpAttachment(TEXT("second"), dump.c_str()), E_FAIL);
  }
  blocks = Walk(Bytes("a.dat"));
  ASSERT_EQ(blocks[1].header.ownOffset, freed);
  EXPECT_EQ(blocks[1].header.used, 0u);
  EXPECT_EQ(Bytes("a.dat").size(), before.size());
  // The block takes the attachment once the copy can finish.
  ASSERT_EQ(store.AddDumpAttachment(TEXT("second"), dump.c_str()), S_OK);
  blocks = Walk(Bytes("a.dat"));
  EXPECT_NE(blocks[1].header.used, 0u);
  store.Close();
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"), OPEN_EXISTING, 4)), S_OK);
  ASSERT_EQ(store.GetAttachments().size(), 2u);
  EXPECT_EQ(store.GetAttachments()[0]->path, TEXT("second"));
  EXPECT_EQ(store.GetAttachments()[1]->path, TEXT("first"));
}

// Runs `append` in a child process that the kernel kills (SIGXFSZ) as soon as a write would take
// the store past `limit` bytes, a write cut short at that point included; with no limit the child
// kills itself once the append is done, before the store is closed.
template <class TAppend>
void RunWriter(const qv::WString& store, rlim_t limit, TAppend append) {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  const qv::ErrorStoreOpenParams params{
      store.c_str(), nullptr, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0};
  qv::CErrorInstanceStore writer;
  if (writer.Open(params) != S_OK) _exit(3);
  signal(SIGXFSZ, SIG_DFL);
  const rlimit lowered{limit, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &lowered);
  if (append(writer) != S_OK) _exit(4);
  raise(SIGKILL);
}

template <class TAppend>
void KillWriterAt(const qv::WString& store, rlim_t limit, TAppend append) {
  const int expected = limit == RLIM_INFINITY ? SIGKILL : SIGXFSZ;
  EXPECT_EXIT(RunWriter(store, limit, append), ::testing::KilledBySignal(expected), "");
}

// A writer killed anywhere in an append loses that append only: the rest opens as before, a
// reader leaves the torn tail where it is and a writer cuts it off.
TEST_F(Attachment, AWriterKilledInTheMiddleOfAnAppendLosesOnlyThatAppend) {
  const qv::WString dump = Write("dump.dmp", Pattern(200000));
  const qv::WString path = PathOf("a.dat");
  {
    qv::CErrorInstanceStore store;
    ASSERT_EQ(store.Open(Params(path)), S_OK);
    ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
    ASSERT_EQ(store.UpdateInstance(Update(3).Get()), S_OK);
    store.Close();
  }
  const std::string before = Bytes("a.dat");
  const rlim_t end = before.size();
  auto addDump = [&](qv::CErrorInstanceStore& store) { return store.AddDumpAttachment(dump.c_str(), dump.c_str()); };
  auto growUpdate = [&](qv::CErrorInstanceStore& store) { return store.UpdateInstance(Update(400).Get()); };
  // The length of the attachment's block, header included.
  KillWriterAt(path, RLIM_INFINITY, addDump);
  const rlim_t block = Bytes("a.dat").size() - end;
  ASSERT_GT(block, 200000u);

  struct Case {
    const char* what;
    rlim_t limit;
    bool attachment;
  } const cases[] = {
      {"no byte written", end, false},
      {"part of the block header", end + 17, false},
      {"the header only", end + 40, false},
      {"part of the record header", end + 60, false},
      {"part of the copy", end + 40 + 100000, false},
      {"all but the last byte", end + block - 1, false},
      {"the whole block, not closed", RLIM_INFINITY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetBytes("a.dat", before);
    KillWriterAt(path, c.limit, addDump);
    const size_t left = Bytes("a.dat").size();
    qv::CErrorInstanceStore store;
    {
      qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
      ASSERT_EQ(store.Open(Params(path, OPEN_EXISTING, 4, GENERIC_READ)), S_OK);
      EXPECT_EQ(capture.Contains("did not finish"), left != end && !c.attachment);
    }
    EXPECT_EQ(store.GetAttachments().size(), c.attachment ? 1u : 0u);
    qv::CObjectPtr<qv::IIndexValueCollection> copy;
    ASSERT_EQ(store.GetUpdateCopy(copy.Receive()), S_OK);
    EXPECT_EQ(Values(copy.Get()), Values(Update(3).Get()));
    EXPECT_EQ(Bytes("a.dat").size(), left);  // a reader changes nothing
    store.Close();
    ASSERT_EQ(store.Open(Params(path, OPEN_EXISTING, 4)), S_OK);
    EXPECT_EQ(Bytes("a.dat").size(), c.attachment ? end + block : end);
    ASSERT_EQ(store.AddDumpAttachment(TEXT("again"), dump.c_str()), S_OK);  // the store goes on
    store.Close();
    ASSERT_EQ(store.Open(Params(path, OPEN_EXISTING, 4, GENERIC_READ)), S_OK);
    EXPECT_EQ(store.GetAttachments().size(), c.attachment ? 2u : 1u);
  }

  // A record appended whole by the record file itself (a grown update moves to the end).
  SetBytes("a.dat", before);
  KillWriterAt(path, RLIM_INFINITY, growUpdate);
  const rlim_t grown = Bytes("a.dat").size();
  ASSERT_GT(grown, end + 40);
  for (const rlim_t limit : {end + 3, end + 40, end + 41, (end + grown) / 2, grown - 1}) {
    SCOPED_TRACE(limit - end);
    SetBytes("a.dat", before);
    KillWriterAt(path, limit, growUpdate);
    qv::CErrorInstanceStore store;
    ASSERT_EQ(store.Open(Params(path, OPEN_EXISTING, 0)), S_OK);
    qv::CObjectPtr<qv::IIndexValueCollection> copy;
    ASSERT_EQ(store.GetUpdateCopy(copy.Receive()), S_OK);
    EXPECT_EQ(Values(copy.Get()), Values(Update(3).Get()));
    EXPECT_EQ(Bytes("a.dat").size(), end);
  }
}

}  // namespace
