/*
 * Checks the record store from two sides: through its own calls and through the bytes it leaves on
 * disk, which the fixture takes apart without the store's help. The layout behind the numbers is a
 * 32-byte file header, a 40-byte reserved area and then blocks, each a 40-byte header followed by
 * its capacity. The first tests follow blocks as they are added, split, joined, moved and trimmed;
 * later ones patch the bytes of a closed file and open it again. A length of 0 in the file header
 * marks a file not closed cleanly, and that decides how much damage at the end is tolerated.
 */
#include "RecordFileSupport.h"

#include <qvplatform/trace.h>

#include <functional>
#include <sys/stat.h>
#include "qvWString.h"

namespace {

// Exposes the block-level operations, to leave a block as another writer might have.
class CTestStore : public qv::CDataStore {
 public:
  // Changes only the header's account of the block. Capacity and data bytes stay, so dataCrc must
  // be the checksum of the first used bytes already in the file, or the record no longer checks
  // out.
  bool SetUsed(ULONGLONG offset, uint32_t used, uint32_t dataCrc) {
    qv::DataStoreBlockHeader header{};
    if (!ReadBlockHeader(offset, &header)) return false;
    header.used = used;
    header.dataCrc = dataCrc;
    return WriteBlockHeader(header);
  }
  // Makes the store's own idea of its last block visible, so that it can be compared with the
  // offsets found in the file.
  ULONGLONG Tail() const { return GetTail(); }
};

class RecordFile : public CRecordFileFixture {
 protected:
  // Shared for reading: the tests read the bytes back while the store still holds the file.
  bool Create(qv::CDataStore& store, const std::string& name = "r.dat") {
    // CREATE_NEW fails if the file is already there, so a test that needs a second file in its
    // folder has to pass another name.
    return store.Open(PathOf(name).c_str(), kReadWrite, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  }
  bool OpenExisting(qv::CDataStore& store, DWORD access = kReadWrite, const std::string& name = "r.dat") {
    return store.Open(PathOf(name).c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  }
  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value; the test goes on with whatever offset came back.
  static ULONGLONG Add(qv::CDataStore& store, const std::string& data) {
    ULONGLONG offset = 0;
    EXPECT_TRUE(store.AddRecord(data.data(), static_cast<DWORD>(data.size()), &offset)) << store.GetLastError();
    return offset;
  }
  // The bytes of a file as a writer that never closed it leaves them.
  static std::string Unclean(std::string bytes) {
    auto h = FileHeader(bytes);
    h.length = 0;
    h.reservedCrc = 0;
    // Put renews the header checksum, so the file differs from a closed one only in its missing
    // marks and is not taken for a damaged header.
    Put(bytes, 0, h);
    return bytes;
  }
  // Failures come back as marker texts, so a test can expect a missing record with a plain
  // comparison.
  static std::string Read(qv::CDataStore& store, ULONGLONG offset) {
    DWORD length = 0;
    if (!store.GetRecordLength(offset, &length)) return "<no record>";
    std::string data(length, '\0');
    if (!store.ReadRecord(offset, data.data(), length)) return "<unreadable>";
    return data;
  }
};

TEST_F(RecordFile, ANewFileIsAHeaderAndAReservedAreaThatCloseMarksClean) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  EXPECT_TRUE(store.IsOpen());
  EXPECT_TRUE(store.IsWritable());
  std::string bytes = Bytes("r.dat");
  // 32 bytes of file header and 40 of reserved area make 72, which is also the offset of the first
  // block.
  ASSERT_EQ(bytes.size(), 72u);
  qv::DataStoreFileHeader header = FileHeader(bytes);
  EXPECT_EQ(header.magic, 0xE784E891u);
  EXPECT_EQ(header.version, 1u);
  EXPECT_EQ(header.length, 0u);  // open for writing
  EXPECT_EQ(header.reservedSize, 40u);
  EXPECT_EQ(header.reservedCrc, 0u);
  EXPECT_EQ(header.headerCrc, HeaderCrc(header));
  EXPECT_EQ(bytes.substr(32), std::string(40, '\0'));

  // The array has 41 elements only for the terminator; the user header is exactly 40 bytes, and
  // reading it back adds no terminator.
  const char user[41] = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ASSERT_TRUE(store.WriteUserHeader(user));
  ASSERT_TRUE(store.Close());
  EXPECT_FALSE(store.IsOpen());
  // Closing fills in the two fields that were 0 while the store was open for writing: the file's
  // length and the checksum of the reserved area.
  header = FileHeader(Bytes("r.dat"));
  EXPECT_EQ(header.length, 72u);
  EXPECT_EQ(header.reservedCrc, qv::Crc32(user, 40));
  EXPECT_EQ(header.headerCrc, HeaderCrc(header));

  ASSERT_TRUE(OpenExisting(store, GENERIC_READ));
  EXPECT_FALSE(store.IsWritable());
  char back[40];
  ASSERT_TRUE(store.ReadUserHeader(back));
  EXPECT_EQ(std::string(back, 40), std::string(user, 40));
  EXPECT_FALSE(store.ReadUserHeader(nullptr));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(store.Close());
  EXPECT_TRUE(store.Close());  // closing a closed store
}

TEST_F(RecordFile, ANewFileIsTheOwnersAlone) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  ASSERT_TRUE(store.Close());
  struct stat st {};
  ASSERT_EQ(stat((m_folder + "/r.dat").c_str(), &st), 0);
  // Mode 0600 lets the owner read and write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecordFile, BlocksLieBackToBackAndTheLastFreeOneIsCutOff) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  // Each block starts where the last one ends: 72 + 40 + 10 = 122, then 122 + 40 + 20 = 182, and
  // the file ends at 182 + 40 + 30 = 252.
  EXPECT_EQ(Add(store, std::string(10, 'a')), 72u);
  EXPECT_EQ(Add(store, std::string(20, 'b')), 122u);
  EXPECT_EQ(Add(store, std::string(30, 'c')), 182u);
  std::string bytes = Bytes("r.dat");
  ASSERT_EQ(bytes.size(), 252u);
  auto blocks = Walk(bytes);
  ASSERT_EQ(blocks.size(), 3u);
  const uint32_t sizes[] = {10, 20, 30};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].header.version, 1u);
    EXPECT_EQ(blocks[i].header.capacity, sizes[i]);
    EXPECT_EQ(blocks[i].header.used, sizes[i]);
    EXPECT_EQ(blocks[i].header.dataCrc, qv::Crc32(blocks[i].data.data(), sizes[i]));
  }
  EXPECT_EQ(blocks[2].data, std::string(30, 'c'));

  // Deleting the last block shortens the file to that block's offset, while deleting one in the
  // middle only sets its used count to 0 and keeps its capacity.
  ASSERT_TRUE(store.DeleteRecord(182));
  EXPECT_EQ(Bytes("r.dat").size(), 182u);
  ASSERT_TRUE(store.DeleteRecord(72));
  blocks = Walk(Bytes("r.dat"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].header.used, 0u);
  EXPECT_EQ(blocks[0].header.capacity, 10u);
  EXPECT_EQ(blocks[0].header.dataCrc, qv::Crc32("aaaaaaaaaa", 10));  // left as it was

  // A free block is reused whole: its capacity stays.
  EXPECT_EQ(Add(store, "12345678"), 72u);
  blocks = Walk(Bytes("r.dat"));
  EXPECT_EQ(blocks[0].header.capacity, 10u);
  EXPECT_EQ(blocks[0].header.used, 8u);
  EXPECT_EQ(Read(store, 72), "12345678");
  EXPECT_EQ(Read(store, 122), std::string(20, 'b'));

  // Deleting the last block also drops the free room of the block before it.
  ASSERT_TRUE(store.DeleteRecord(122));
  // The block at 72 has a capacity of 10 but uses 8, so the file ends at 120 and not at 122, where
  // the deleted block began.
  EXPECT_EQ(Bytes("r.dat").size(), 72u + 40 + 8);
  ASSERT_TRUE(store.DeleteRecord(72));
  EXPECT_EQ(Bytes("r.dat").size(), 72u);
}

TEST_F(RecordFile, AShrunkRecordOffersItsRoomToASplitOrIsTrimmedAtTheEnd) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  const ULONGLONG first = Add(store, std::string(100, 'x'));
  const ULONGLONG second = Add(store, std::string(5, 'y'));
  ULONGLONG offset = first;
  ASSERT_TRUE(store.UpdateRecord(&offset, std::string(30, 'z').data(), 30));
  EXPECT_EQ(offset, first);
  auto blocks = Walk(Bytes("r.dat"));
  EXPECT_EQ(blocks[0].header.capacity, 100u);
  EXPECT_EQ(blocks[0].header.used, 30u);
  // Room 100 - 30 - 40 = 30: a record of 31 bytes does not fit, one of 30 is split off into it.
  EXPECT_EQ(Add(store, std::string(31, 'n')), second + 40 + 5);
  const ULONGLONG split = Add(store, std::string(30, 's'));
  // The new header goes right behind the 30 bytes still in use: 40 + 30 = 70 past the first block.
  EXPECT_EQ(split, first + 70);
  blocks = Walk(Bytes("r.dat"));
  ASSERT_EQ(blocks.size(), 4u);
  // A split has to change three headers: the front block gives up its room, the new block takes
  // it, and the block after them must name the new one as its predecessor.
  EXPECT_EQ(blocks[0].header.capacity, 30u);
  EXPECT_EQ(blocks[1].header.ownOffset, split);
  EXPECT_EQ(blocks[1].header.capacity, 30u);
  EXPECT_EQ(blocks[1].header.used, 30u);
  EXPECT_EQ(blocks[2].header.previousOffset, split);
  EXPECT_EQ(Read(store, first), std::string(30, 'z'));

  // The same shrinking on the last block cuts the file after it.
  offset = blocks[3].header.ownOffset;
  // The last block held 31 bytes. With nothing behind it, the spare 27 are cut from the file
  // instead of being kept as capacity.
  ASSERT_TRUE(store.UpdateRecord(&offset, "tiny", 4));
  blocks = Walk(Bytes("r.dat"));
  EXPECT_EQ(blocks.back().header.capacity, 4u);
  EXPECT_EQ(Bytes("r.dat").size(), offset + 40 + 4);
}

TEST_F(RecordFile, SplittingTheLastBlockMakesTheNewBlockTheTail) {
  CTestStore store;
  ASSERT_TRUE(Create(store));
  const ULONGLONG only = Add(store, std::string(200, 'a'));
  // Through UpdateRecord the last block would be trimmed at once, so spare room at the end of the
  // file can only be set up by writing the header directly.
  ASSERT_TRUE(store.SetUsed(
      only, 20, qv::Crc32(std::string(20, 'a').data(), 20)));  // as a writer that does not trim would leave it
  const ULONGLONG split = Add(store, std::string(50, 'b'));
  // The split starts at 40 + 20 = 60 past the block and takes all of the remaining 200 - 20 - 40 =
  // 140 bytes as its capacity, although its record needs only 50.
  EXPECT_EQ(split, only + 60);
  EXPECT_EQ(store.Tail(), split);
  // The split block can offer only 140 - 50 - 40 = 50 bytes, so 200 bytes must go to the end. A
  // tail still pointing at the first block would give the appended block a wrong previous offset.
  const ULONGLONG appended = Add(store, std::string(200, 'c'));
  EXPECT_EQ(appended, split + 40 + 140);
  auto blocks = Walk(Bytes("r.dat"));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2].header.previousOffset, split);
  ASSERT_TRUE(store.Close());
  ASSERT_TRUE(OpenExisting(store));
  // After reopening, the tail has to be found from the file alone, and it must agree with the one
  // kept while writing.
  EXPECT_EQ(store.Tail(), appended);
  EXPECT_EQ(Read(store, appended), std::string(200, 'c'));
}

TEST_F(RecordFile, FreeNeighboursAreJoinedIntoOneBlock) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  ULONGLONG offsets[5];
  for (int i = 0; i < 5; ++i) offsets[i] = Add(store, std::string(10 + i, static_cast<char>('a' + i)));
  // The middle block goes last, so its deletion finds a free neighbour on both sides and has to
  // join all three in one step.
  ASSERT_TRUE(store.DeleteRecord(offsets[1]));
  ASSERT_TRUE(store.DeleteRecord(offsets[3]));
  ASSERT_TRUE(store.DeleteRecord(offsets[2]));
  auto blocks = Walk(Bytes("r.dat"));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].header.ownOffset, offsets[1]);
  EXPECT_EQ(blocks[1].header.used, 0u);
  // Capacities 11, 12 and 13 plus the two headers that are no longer needed make 116 bytes.
  EXPECT_EQ(blocks[1].header.capacity, 11u + 40 + 12 + 40 + 13);
  EXPECT_EQ(blocks[2].header.previousOffset, offsets[1]);
  // The joined room takes a record that none of the three could.
  EXPECT_EQ(Add(store, std::string(100, 'j')), offsets[1]);
  EXPECT_EQ(Read(store, offsets[4]), std::string(14, 'e'));
}

TEST_F(RecordFile, ADeletedBlockTakesTheSpareRoomOfTheBlockBefore) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  ULONGLONG a = Add(store, std::string(60, 'a'));
  ULONGLONG b = Add(store, std::string(10, 'b'));
  Add(store, std::string(10, 'c'));
  ULONGLONG moved = a;
  // Ten spare bytes cannot even hold a 40-byte header, so no later record could be split off into
  // them.
  ASSERT_TRUE(store.UpdateRecord(&moved, std::string(50, 'A').data(), 50));  // 10 spare bytes, no room
  ASSERT_TRUE(store.DeleteRecord(b));
  auto blocks = Walk(Bytes("r.dat"));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].header.capacity, 50u);
  // The freed block's header moves forward by the 10 spare bytes, and its capacity grows from 10
  // to 20. The record before it ends up with exactly the 50 bytes it uses.
  EXPECT_EQ(blocks[1].header.ownOffset, b - 10);
  EXPECT_EQ(blocks[1].header.capacity, 20u);
  EXPECT_EQ(blocks[1].header.used, 0u);
  EXPECT_EQ(Read(store, a), std::string(50, 'A'));
}

TEST_F(RecordFile, AGrowingRecordMovesAndItsOldBlockIsFreed) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  ULONGLONG offset = Add(store, "short");
  Add(store, "after");
  const ULONGLONG old = offset;
  // The offset goes in and out: 300 bytes do not fit the old capacity of 5, so the caller must
  // keep the new value to find the record again.
  ASSERT_TRUE(store.UpdateRecord(&offset, std::string(300, 'L').data(), 300));
  EXPECT_NE(offset, old);
  EXPECT_EQ(Read(store, offset), std::string(300, 'L'));
  auto blocks = Walk(Bytes("r.dat"));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].header.used, 0u);
  // Asking a free block for its length succeeds and gives 0, whereas reading a byte from it fails.
  // Starting at 1 shows that the 0 is really written.
  DWORD length = 1;
  EXPECT_TRUE(store.GetRecordLength(old, &length));
  EXPECT_EQ(length, 0u);
  char byte;
  EXPECT_FALSE(store.ReadRecord(old, &byte, 1));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
}

TEST_F(RecordFile, BadArgumentsAndFreeBlocksAreRefused) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  // The output offset is set to 0 on failure, so a caller never keeps the stale 99. Offset 0
  // itself is refused as an argument below, since it can never be a block.
  ULONGLONG offset = 99;
  EXPECT_FALSE(store.AddRecord("x", 0, &offset));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(store.AddRecord(nullptr, 4, &offset));
  EXPECT_FALSE(store.DeleteRecord(0));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD length = 0;
  EXPECT_FALSE(store.GetRecordLength(0, &length));
  ULONGLONG zero = 0;
  EXPECT_FALSE(store.UpdateRecord(&zero, "x", 1));

  ULONGLONG a = Add(store, std::string(100, 'r'));
  Add(store, "keeps the first block in the middle");
  char buffer[101];
  // Reading fewer bytes than the record holds is allowed; asking for 101 of 100 is refused, and
  // the error is the one for a corrupt file.
  EXPECT_TRUE(store.ReadRecord(a, buffer, 8));
  EXPECT_FALSE(store.ReadRecord(a, buffer, 101));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
}

TEST_F(RecordFile, ADamagedRecordFailsTheLoadButAPrefixWasNeverChecked) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  ULONGLONG a = Add(store, std::string(100, 'r'));
  ASSERT_TRUE(store.Close());
  std::string bytes = Bytes("r.dat");
  // This flips one bit of data byte 50, behind the 40-byte header. Both headers stay valid, so
  // only the record's own checksum can notice it.
  bytes[a + 40 + 50] ^= 1;
  SetBytes("r.dat", bytes);
  EXPECT_FALSE(OpenExisting(store, GENERIC_READ));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
  EXPECT_FALSE(store.IsOpen());
  // The setting is made on a closed store and holds for the Open that follows, which then accepts
  // the flipped bit and returns it as it is.
  store.DisableCrcChecks();
  ASSERT_TRUE(OpenExisting(store, GENERIC_READ));
  char buffer[100];
  EXPECT_TRUE(store.ReadRecord(a, buffer, 100));
  EXPECT_EQ(buffer[50], 'r' ^ 1);
  EXPECT_FALSE(store.ReadRecord(a, nullptr, 1));
  EXPECT_EQ(store.GetLastError(), 0u);  // not an error of the file
}

TEST_F(RecordFile, DeletingOrUpdatingAFreeBlockIsCorrupt) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  // A second record follows, so deleting the first leaves a free block in place instead of cutting
  // it off.
  ULONGLONG a = Add(store, "first");
  Add(store, "second");
  ASSERT_TRUE(store.DeleteRecord(a));
  EXPECT_FALSE(store.DeleteRecord(a));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
  EXPECT_FALSE(store.UpdateRecord(&a, "x", 1));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
  EXPECT_FALSE(store.DeleteRecord(a + 1));  // no block there
}

// Each damage to a closed file with two records, and whether Open must refuse it.
TEST_F(RecordFile, DamagedFilesAreRefusedAsCorrupt) {
  qv::CDataStore writer;
  ASSERT_TRUE(Create(writer, "good.dat"));
  const ULONGLONG a = Add(writer, "first record");
  const ULONGLONG b = Add(writer, "second record");
  ASSERT_TRUE(writer.Close());
  const std::string good = Bytes("good.dat");
  // Some cases flip raw bytes so that a checksum fails. Those that go through Put get a correct
  // header checksum again, so the changed field itself must be what Open refuses.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"header checksum", [](std::string& s) { s[24] ^= 1; }},
      {"magic",
       [](std::string& s) {
         auto h = FileHeader(s);
         h.magic ^= 1;
         Put(s, 0, h);
       }},
      {"version",
       [](std::string& s) {
         auto h = FileHeader(s);
         h.version = 2;
         Put(s, 0, h);
       }},
      {"length",
       [](std::string& s) {
         auto h = FileHeader(s);
         // The length is not 0, so the file claims a clean close, but it no longer matches the
         // real size.
         h.length += 1;
         Put(s, 0, h);
       }},
      {"shorter than a header", [](std::string& s) { s.resize(31); }},
      {"reserved area", [](std::string& s) { s[40] ^= 1; }},
      {"block checksum", [b](std::string& s) { s[b + 30] ^= 1; }},
      {"own offset",
       [a](std::string& s) {
         auto h = BlockAt(s, a);
         h.ownOffset += 1;
         Put(s, a, h);
       }},
      {"used above capacity",
       [a](std::string& s) {
         auto h = BlockAt(s, a);
         // The first record fills its block with 12 bytes, so a used count of 13 would reach into
         // the next header.
         h.used = h.capacity + 1;
         Put(s, a, h);
       }},
      {"capacity past the end",
       [b](std::string& s) {
         auto h = BlockAt(s, b);
         // One byte past the end is refused here because the file was closed cleanly; with a
         // length of 0 the same block would be kept.
         h.capacity += 1;
         Put(s, b, h);
       }},
      {"previous offset",
       [b](std::string& s) {
         auto h = BlockAt(s, b);
         // A previous offset of 0 belongs to the first block alone; the second must name the
         // first, at 72.
         h.previousOffset = 0;
         Put(s, b, h);
       }},
      {"block magic",
       [a](std::string& s) {
         auto h = BlockAt(s, a);
         h.magic = 0;
         Put(s, a, h);
       }},
      {"bytes after the last block",
       [](std::string& s) {
         s += "xyz";
         auto h = FileHeader(s);
         // The recorded length is made to match, so the only thing wrong is three bytes too few to
         // form a block header.
         h.length = s.size();
         Put(s, 0, h);
       }},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    SetBytes("bad.dat", bytes);
    qv::CDataStore store;
    EXPECT_FALSE(OpenExisting(store, GENERIC_READ, "bad.dat")) << c.what;
    EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT)) << c.what;
    EXPECT_FALSE(store.IsOpen());
  }
  // A file that was never closed cleanly (length 0, no reserved CRC) still opens.
  std::string unclean = good;
  auto h = FileHeader(unclean);
  h.length = 0;
  h.reservedCrc = 0;
  Put(unclean, 0, h);
  SetBytes("unclean.dat", unclean);
  qv::CDataStore store;
  // The capture must exist before the Open, since the warning is traced while the file is being
  // loaded.
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  EXPECT_TRUE(OpenExisting(store, GENERIC_READ, "unclean.dat"));
  EXPECT_TRUE(capture.Contains("not closed cleanly"));
  EXPECT_EQ(Read(store, b), "second record");
}

// What an append that did not finish leaves at the end of a file that was not closed cleanly is
// cut off; anything else stays damage.
TEST_F(RecordFile, ATornTailIsCutOffButDamageInsideIsStillRefused) {
  qv::CDataStore writer;
  ASSERT_TRUE(Create(writer, "good.dat"));
  const ULONGLONG a = Add(writer, "first record");
  const ULONGLONG b = Add(writer, "second record");
  // The blocks lie at 72, 72 + 40 + 12 = 124 and 124 + 40 + 13 = 177; the last one holds 36 bytes,
  // so the whole file is 253 bytes long.
  const ULONGLONG c = Add(writer, "third record, the one being appended");
  ASSERT_TRUE(writer.Close());
  const std::string full = Bytes("good.dat");
  auto unclean = &Unclean;
  const std::string good = unclean(full.substr(0, c));
  struct Case {
    const char* what;
    std::string bytes;
    bool opens;
  };
  // Forty bytes are as long as a complete block header, so they are judged as a header and refused
  // instead of passing for an append that was broken off.
  std::string garbage = good + std::string(40, '\x5A');
  std::string damagedLast = unclean(full);
  damagedLast[c + 40] ^= 1;  // the last record's checksum fails although the block is whole
  // The cut leaves the third header and 5 of its 36 data bytes. That alone would be forgiven, but
  // the flipped bit lies in the first block's header.
  std::string damagedFirst = unclean(full.substr(0, c + 45));
  damagedFirst[a + 20] ^= 1;
  const Case cases[] = {
      {"one byte of the header", unclean(full.substr(0, c + 1)), true},
      {"all but one byte of the header", unclean(full.substr(0, c + 39)), true},
      {"the header without its record", unclean(full.substr(0, c + 40)), true},
      {"all but one byte of the record", unclean(full.substr(0, full.size() - 1)), true},
      {"closed cleanly", [&] {
         std::string bytes = full.substr(0, c + 45);
         auto h = FileHeader(bytes);
         // A length that equals the shortened size claims a clean close, so the incomplete last
         // block is damage and not an unfinished append.
         h.length = bytes.size();
         Put(bytes, 0, h);
         return bytes;
       }(), false},
      {"a whole header's worth of other bytes", garbage, false},
      {"a whole last block with a wrong checksum", damagedLast, false},
      {"a damaged block before a torn tail", damagedFirst, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetBytes("r.dat", k.bytes);
    {
      // The reader lives in its own scope so that it is gone before the writing store opens the
      // same file. It must hide the torn block without touching the bytes.
      qv::CDataStore reader;
      qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
      ASSERT_EQ(OpenExisting(reader, GENERIC_READ), k.opens);
      EXPECT_EQ(Bytes("r.dat"), k.bytes);  // a reader changes nothing
      if (!k.opens) {
        EXPECT_EQ(reader.GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
        continue;
      }
      EXPECT_TRUE(capture.Contains("did not finish"));
      EXPECT_EQ(Read(reader, a), "first record");
      EXPECT_EQ(Read(reader, b), "second record");
      EXPECT_EQ(Read(reader, c), "<no record>");
    }
    qv::CDataStore store;
    ASSERT_TRUE(OpenExisting(store));
    // Opening for writing does change the file: the torn block is removed at once, before anything
    // is added.
    EXPECT_EQ(Bytes("r.dat").size(), c);
    EXPECT_EQ(Add(store, "third record, the one being appended"), c);  // the file goes on from there
    ASSERT_TRUE(store.Close());
    // Adding the same record again and closing restores every byte, including the length and the
    // reserved checksum in the file header.
    EXPECT_EQ(Bytes("r.dat"), full);
  }
}

// A last block whose capacity alone reaches past the end still holds a whole record: the record
// stays and only the room past it goes. Bytes that do not check out are a torn append as before.
TEST_F(RecordFile, AWholeLastRecordWhoseCapacityReachesPastTheEndIsKept) {
  qv::CDataStore writer;
  ASSERT_TRUE(Create(writer, "good.dat"));
  const ULONGLONG a = Add(writer, "first record");
  const ULONGLONG c = Add(writer, "last record, whole");
  ASSERT_TRUE(writer.Close());
  const std::string full = Bytes("good.dat");
  // Builds a file that was not closed cleanly and whose last block claims another capacity. The
  // header checksum is renewed, so only the capacity and the bytes behind the header are in
  // question.
  auto withLast = [&](std::string bytes, uint32_t capacity) {
    bytes = Unclean(bytes);
    auto last = BlockAt(bytes, c);
    last.capacity = capacity;
    Put(bytes, c, last);
    return bytes;
  };
  const uint32_t used = BlockAt(full, c).used;
  std::string staleRecord = withLast(full, used + 8);
  // The file ends with the last record, so its last byte is record data, and the flip breaks the
  // data checksum while the header stays valid.
  staleRecord.back() ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;
  };
  // The used count is 18. With a capacity of 0xFFFFFFF0, adding the 40 header bytes in 32 bits
  // would wrap round to 0x18, so the block's end has to be worked out in a wider type.
  const Case cases[] = {
      {"one byte past the end", withLast(full, used + 1), true},
      {"as far as a capacity goes", withLast(full, 0xFFFFFFF0u), true},
      {"room of its own partly there", withLast(full + "spare", used + 64), true},
      {"a record whose checksum fails", staleRecord, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetBytes("r.dat", k.bytes);
    {
      qv::CDataStore reader;
      ASSERT_TRUE(OpenExisting(reader, GENERIC_READ));
      EXPECT_EQ(Bytes("r.dat"), k.bytes);
      EXPECT_EQ(Read(reader, a), "first record");
      EXPECT_EQ(Read(reader, c), k.kept ? "last record, whole" : "<no record>");
    }
    qv::CDataStore store;
    ASSERT_TRUE(OpenExisting(store));
    EXPECT_EQ(Read(store, c), k.kept ? "last record, whole" : "<no record>");
    ASSERT_TRUE(store.Close());
    if (!k.kept) {
      // A record that does not check out goes with its whole block, so the file ends where that
      // block began.
      EXPECT_EQ(Bytes("r.dat").size(), c);
      continue;
    }
    // The capacity is brought down to the used 18 bytes and the five bytes of "spare" are cut off,
    // so each kept case ends as the same file.
    EXPECT_EQ(Bytes("r.dat"), full);
    const std::vector<RawBlock> blocks = Walk(Bytes("r.dat"));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].header.capacity, used);
  }
}

TEST_F(RecordFile, DispositionsDecideWhetherTheFileIsNew) {
  qv::CDataStore store;
  const qv::WString path = PathOf("o.dat");
  ASSERT_TRUE(store.Open(path.c_str(), kReadWrite, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0));
  ULONGLONG a = Add(store, "kept");
  ASSERT_TRUE(store.Close());
  // The same disposition that created the file now finds it and must load its records instead of
  // starting afresh.
  ASSERT_TRUE(store.Open(path.c_str(), kReadWrite, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0));
  EXPECT_EQ(Read(store, a), "kept");
  EXPECT_EQ(FileHeader(Bytes("o.dat")).length, 0u);  // open for writing again
  ASSERT_TRUE(store.Close());
  EXPECT_FALSE(store.Open(path.c_str(), kReadWrite, 0, nullptr, CREATE_NEW, 0));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // CREATE_ALWAYS discards the record and leaves only the 72 bytes of a new file.
  ASSERT_TRUE(store.Open(path.c_str(), kReadWrite, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0));
  EXPECT_EQ(Bytes("o.dat").size(), 72u);
  EXPECT_FALSE(store.Open(path.c_str(), kReadWrite, 0, nullptr, 9, 0));  // closes the open one first
  EXPECT_FALSE(store.IsOpen());
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(store.Open(PathOf("missing.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0));
  EXPECT_EQ(store.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RecordFile, AReadOnlyStoreChangesNothing) {
  qv::CDataStore store;
  ASSERT_TRUE(Create(store));
  ULONGLONG a = Add(store, "record");
  ASSERT_TRUE(store.Close());
  const std::string before = Bytes("r.dat");
  ASSERT_TRUE(OpenExisting(store, GENERIC_READ));
  ULONGLONG offset = 0;
  EXPECT_FALSE(store.AddRecord("x", 1, &offset));
  // Only the presence of an error is checked, not which one it is.
  EXPECT_NE(store.GetLastError(), 0u);
  EXPECT_FALSE(store.DeleteRecord(a));
  EXPECT_TRUE(store.Close());
  // The comparison covers the file header too: closing a store opened for reading must not rewrite
  // the length or the checksums.
  EXPECT_EQ(Bytes("r.dat"), before);
}

}  // namespace
