/*
 * Embeds dump files in an error store and checks the result twice: byte by byte in the raw file,
 * and through the list a store builds when it is reopened. An instance is added before the
 * attachments, so the report is the first block and the attachment the second. The raw checks
 * follow Close, and the refusal test compares the whole file before and after to show that a
 * rejected file leaves no trace.
 */
#include "StoreTestSupport.h"

#include "qvWString.h"

namespace {

using Attachment = CStoreFixture;
// Win32 error 223 (0xDF), file too large, as an HRESULT.
constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x800700DFL);

TEST_F(Attachment, AFileIsOneScrambledRecordBehindItsEntry) {
  const qv::WString dump = Write("dump.dmp", Pattern(100000));
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
  ASSERT_EQ(store.AddDumpAttachment(dump.c_str(), dump.c_str()), S_OK);
  const qv::ErrorStoreHeader header = store.GetStoreHeader();
  store.Close();
  const std::string file = Bytes("a.dat");
  EXPECT_EQ(StoreHeader(file).instanceOffset, header.instanceOffset);  // attachments are not named there
  auto blocks = Walk(file);
  ASSERT_EQ(blocks.size(), 2u);
  const std::string& record = blocks[1].data;
  const qv::ErrorStoreRecordHeader rh = RecordHeader(record);
  qv::CObjectPtr<qv::IKeyValueCollection> entry;
  // Building the same entry again gives the expected key bytes, so the sizes below follow the
  // path's length instead of being fixed.
  ASSERT_EQ(qv::CErrorInstanceStore::MakeDumpEntry(dump.c_str(), entry.Receive()), S_OK);
  const std::string key = Saved(entry.Get());
  // A record is a 40-byte header, the key and the value. A key of 200 bytes would put the value at
  // 240 and make the record 100240 bytes long.
  EXPECT_EQ(record.size(), 40 + key.size() + 100000);
  EXPECT_EQ(blocks[1].header.capacity, record.size());
  EXPECT_EQ(rh.kind, 4u);
  EXPECT_EQ(rh.flags, 1u);
  EXPECT_EQ(rh.keyOffset, 40u);
  EXPECT_EQ(rh.keyLength, key.size());
  EXPECT_EQ(rh.keyCrc, qv::Crc32(key.data(), static_cast<uint32_t>(key.size())));
  EXPECT_EQ(rh.valueOffset, 40 + key.size());
  EXPECT_EQ(rh.valueLength, 100000u);
  // The value carries no checksum, unlike the key, so damage to the dump's bytes does not show in
  // this header.
  EXPECT_EQ(rh.valueCrc, 0u);
  EXPECT_EQ(Unscrambled(record.substr(40, key.size())), key);
  EXPECT_EQ(Unscrambled(record.substr(rh.valueOffset)), Pattern(100000));  // scrambled from the value's start

  // Listed when asked for at the next open.
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"), OPEN_EXISTING, 0, GENERIC_READ)), S_OK);
  // Without flag 4 the open succeeds but lists nothing, so an empty list does not prove that the
  // file has no attachments.
  EXPECT_TRUE(store.GetAttachments().empty());
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"), OPEN_EXISTING, 4, GENERIC_READ)), S_OK);
  ASSERT_EQ(store.GetAttachments().size(), 1u);
  const qv::ErrorStoreAttachment& listed = *store.GetAttachments()[0];
  EXPECT_EQ(listed.name, TEXT("Dump"));
  EXPECT_EQ(listed.path, dump.c_str());
  EXPECT_EQ(listed.blockOffset, blocks[1].header.ownOffset);
  EXPECT_EQ(listed.valueOffset, rh.valueOffset);
  EXPECT_EQ(listed.valueLength, 100000u);
  EXPECT_EQ(listed.headerCrc, rh.headerCrc);
  store.Close();
  EXPECT_TRUE(store.GetAttachments().empty());

  // Another key makes the entry's checksum fail, and with it the listing.
  store.SetScrambleKey("ffffffffffffffffffffffffffffffff");
  // 0x80070570 is the Win32 error for a corrupt file: a wrong key cannot be told from damage, and
  // the whole open fails, not just the listing.
  EXPECT_EQ(store.Open(Params(PathOf("a.dat"), OPEN_EXISTING, 4, GENERIC_READ)), static_cast<HRESULT>(0x80070570L));
}

TEST_F(Attachment, FilesThatCannotBeEmbeddedAreRefused) {
  const qv::WString empty = Write("empty.dmp", "");
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(1).Get()), S_OK);
  // Taken after the report is added, so the comparison at the end covers all four refusals at
  // once.
  const std::string before = Bytes("a.dat");
  EXPECT_EQ(store.AddDumpAttachment(TEXT("e"), empty.c_str()), E_INVALIDARG);
  EXPECT_EQ(store.AddDumpAttachment(TEXT("e"), nullptr), E_INVALIDARG);
  EXPECT_EQ(store.AddDumpAttachment(TEXT("e"), PathOf("missing.dmp").c_str()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // 4 GiB: the record's 32-bit sizes cannot describe it (a sparse file, so nothing is written).
  const qv::WString huge = Write("huge.dmp", "");
  // 0x100000000 is one more than the largest 32-bit length, 0xFFFFFFFF.
  std::filesystem::resize_file(m_folder + "/huge.dmp", 0x100000000ull);
  EXPECT_EQ(store.AddDumpAttachment(huge.c_str(), huge.c_str()), kTooLarge);
  EXPECT_EQ(Bytes("a.dat"), before);
}

}  // namespace
