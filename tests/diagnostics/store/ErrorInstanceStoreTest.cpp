/*
 * Drives an error instance store through its public calls and then reads the raw bytes of its
 * file, so that both the results and the layout on disk are pinned down. The usual path is to open
 * with parameters, add the one instance, write updates that replace each other, close, and open
 * again to see what is loaded. Failure tests use a store whose header write can be refused, or
 * alter the bytes of a good file, and check what survives.
 */
#include "StoreTestSupport.h"
#include "qvWString.h"

namespace {

using ErrorInstanceStore = CStoreFixture;
// The three codes have 0x8007 in their upper half, the mark of a failed Win32 call. They lie above
// the positive range of a signed 32-bit number, hence the casts.
constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570L);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490L);
constexpr HRESULT kReadOnly = static_cast<HRESULT>(0x80071779L);

TEST_F(ErrorInstanceStore, ANewStoreIsARecordFileWithAStoreHeader) {
  // Both flag values are accepted, but 3 is stored in the header as 1.
  for (DWORD flags : {0u, 3u}) {
    const std::string name = "new" + std::to_string(flags) + ".dat";
    qv::CErrorInstanceStore store;
    ASSERT_EQ(store.Open(Params(PathOf(name), CREATE_NEW, flags)), S_OK);
    const std::string bytes = Bytes(name);
    // 32 bytes of record file header, then the 40-byte store header: 36 bytes under the checksum
    // and the 4 of the checksum itself.
    ASSERT_EQ(bytes.size(), 72u);
    qv::ErrorStoreHeader header = StoreHeader(bytes);
    EXPECT_EQ(header.version, 2u);
    EXPECT_EQ(header.flags, flags == 3 ? 1u : 0u);
    // An offset of 0 means that no such record exists yet.
    EXPECT_EQ(header.instanceOffset + header.updateOffset + header.unused + header.spare, 0u);
    EXPECT_EQ(header.crc, qv::Crc32(&header, 36));
    CStringW path;
    EXPECT_EQ(store.GetPath(path), S_OK);
    EXPECT_EQ(path, PathOf(name).c_str());
    store.Close();
    // A closed store still answers S_OK, so only the empty path tells that nothing is open.
    EXPECT_EQ(store.GetPath(path), S_OK);
    EXPECT_TRUE(path.IsEmpty());
  }
}

TEST_F(ErrorInstanceStore, ANewStoreIsTheOwnersAlone) {
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("new.dat"), CREATE_NEW)), S_OK);
  store.Close();
  struct stat st {};
  ASSERT_EQ(stat((m_folder + "/new.dat").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a report may hold secrets
}

TEST_F(ErrorInstanceStore, OpenParametersAreCheckedBeforeAnythingChanges) {
  qv::CErrorInstanceStore store;
  // First on a closed store: bad flags have to be refused before the file is created.
  for (DWORD flags : {1u, 2u, 5u}) EXPECT_EQ(store.Open(Params(PathOf("a.dat"), CREATE_NEW, flags)), E_INVALIDARG);
  EXPECT_FALSE(store.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/a.dat"));
  ASSERT_EQ(store.Open(Params(PathOf("a.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(3).Get()), S_OK);
  const std::string before = Bytes("a.dat");
  // Now with a.dat open: a refused Open may neither close the store nor move it to the other path,
  // and the checks below rely on the same store still being in use.
  EXPECT_EQ(store.Open(Params(PathOf("b.dat"), CREATE_NEW, 2)), E_INVALIDARG);
  // Truncate-existing and unknown dispositions are refused without touching any file.
  EXPECT_EQ(store.Open(Params(PathOf("a.dat"), TRUNCATE_EXISTING)), E_INVALIDARG);
  EXPECT_EQ(store.Open(Params(PathOf("a.dat"), 9)), E_INVALIDARG);
  // A null path is refused although the other parameters are valid.
  EXPECT_EQ(store.Open({nullptr, nullptr, kReadWrite, 0, CREATE_NEW, 0, 0}), E_INVALIDARG);
  EXPECT_TRUE(store.IsOpen());
  CStringW path;
  store.GetPath(path);
  EXPECT_EQ(path, PathOf("a.dat").c_str());
  EXPECT_EQ(Bytes("a.dat"), before);
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/b.dat"));
  store.Close();
  // With valid parameters the system's own error comes through: the file exists for CREATE_NEW, or
  // is missing for OPEN_EXISTING.
  EXPECT_EQ(store.Open(Params(PathOf("a.dat"), CREATE_NEW)), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(store.Open(Params(PathOf("none.dat"), OPEN_EXISTING)), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ErrorInstanceStore, OpenAlwaysOnANewFileWritesAStoreHeader) {
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("o.dat"), OPEN_ALWAYS)), S_OK);
  EXPECT_EQ(StoreHeader(Bytes("o.dat")).version, 2u);
  ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
  const uint64_t instance = store.GetStoreHeader().instanceOffset;
  store.Close();
  ASSERT_EQ(store.Open(Params(PathOf("o.dat"), OPEN_ALWAYS)), S_OK);  // existing: loaded
  EXPECT_EQ(store.GetStoreHeader().instanceOffset, instance);
  // The loaded header already names an instance and a store takes just one, so a reopen does not
  // allow a second.
  EXPECT_EQ(store.AddInstance(Report(2).Get()), E_FAIL);
}

TEST_F(ErrorInstanceStore, TheInstanceIsOneScrambledRecordNamedByTheStoreHeader) {
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("r.dat"))), S_OK);
  auto report = Report(5);
  ASSERT_EQ(store.AddInstance(report.Get()), S_OK);
  EXPECT_EQ(store.AddInstance(report.Get()), E_FAIL);
  store.Close();
  const std::string file = Bytes("r.dat");
  const qv::ErrorStoreHeader header = StoreHeader(file);
  // The first record begins right behind the 72 bytes of a new store.
  EXPECT_EQ(header.instanceOffset, 72u);
  EXPECT_EQ(header.crc, qv::Crc32(&header, 36));
  const std::string record = RecordAt(file, 72);
  const std::string saved = Saved(report.Get());
  ASSERT_EQ(record.size(), 40 + saved.size());
  const qv::ErrorStoreRecordHeader rh = RecordHeader(record);
  EXPECT_EQ(rh.version, 2u);
  EXPECT_EQ(rh.flags, 1u);
  EXPECT_EQ(rh.kind, 1u);
  // The instance has no key part: its offset, length and checksum are all zero, and the value
  // follows the 40-byte record header at once.
  EXPECT_EQ(rh.keyOffset + rh.keyLength + rh.keyCrc, 0u);
  EXPECT_EQ(rh.valueOffset, 40u);
  EXPECT_EQ(rh.valueLength, saved.size());
  // The checksum is taken over the plain bytes, not the scrambled ones. A reader has to unscramble
  // first, which is how a wrong key comes to light as corruption.
  EXPECT_EQ(rh.valueCrc, qv::Crc32(saved.data(), static_cast<uint32_t>(saved.size())));
  EXPECT_EQ(rh.headerCrc, qv::Crc32(&rh, 36));
  EXPECT_NE(record.substr(40), saved);
  EXPECT_EQ(Unscrambled(record.substr(40)), saved);
  EXPECT_EQ(Walk(file)[0].header.dataCrc, 0u);  // the record file's own data checksums are off

  // Read-only: nothing can be added.
  ASSERT_EQ(store.Open(Params(PathOf("r.dat"), OPEN_EXISTING, 0, GENERIC_READ)), S_OK);
  EXPECT_EQ(store.AddInstance(report.Get()), kReadOnly);
  EXPECT_EQ(store.UpdateInstance(Update(1).Get()), kReadOnly);
  EXPECT_EQ(store.AddDumpAttachment(TEXT("x"), TEXT("y")), kReadOnly);
}

TEST_F(ErrorInstanceStore, AReportThatCannotBeWrittenLeavesNoFile) {
  CTestErrorStore store;
  ASSERT_EQ(store.Open(Params(PathOf("empty.dat"))), S_OK);
  qv::CObjectPtr<qv::IKeyValueCollection> empty;
  empty.Attach(qv::CKeyValueCollectionImpl::Create());
  EXPECT_EQ(store.AddInstance(empty.Get()), E_INVALIDARG);
  // This Open created the file and no report got into it, so the failed add closes the store and
  // deletes the file.
  EXPECT_FALSE(store.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/empty.dat"));

  // The failed add closed the store, so the same object has to be opened again before its next
  // use.
  ASSERT_EQ(store.Open(Params(PathOf("header.dat"))), S_OK);
  store.m_failHeaderWrite = true;
  EXPECT_EQ(store.AddInstance(Report(3).Get()), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/header.dat"));

  // A file that was there before is never removed.
  store.m_failHeaderWrite = false;
  ASSERT_EQ(store.Open(Params(PathOf("old.dat"))), S_OK);
  store.Close();
  // OPEN_EXISTING makes the difference: the same failing add now leaves the store open and the
  // file in place, with no instance named.
  ASSERT_EQ(store.Open(Params(PathOf("old.dat"), OPEN_EXISTING)), S_OK);
  EXPECT_EQ(store.AddInstance(empty.Get()), E_INVALIDARG);
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(store.GetStoreHeader().instanceOffset, 0u);
}

TEST_F(ErrorInstanceStore, UpdatesAreRewrittenInPlaceOrMovedAndCopiesAreHandedOut) {
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("u.dat"))), S_OK);
  qv::CObjectPtr<qv::IIndexValueCollection> copy;
  // An old object is put in first, so that the null check below shows that a failed call leaves no
  // stale pointer behind.
  copy.Attach(Update(1).Detach());
  EXPECT_EQ(store.GetUpdateCopy(copy.Receive()), kNotFound);
  EXPECT_EQ(copy.Get(), nullptr);
  ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
  ASSERT_EQ(store.UpdateInstance(Update(4).Get()), S_OK);
  const uint64_t first = store.GetStoreHeader().updateOffset;
  EXPECT_NE(first, 0u);
  ASSERT_EQ(store.GetUpdateCopy(copy.Receive()), S_OK);
  EXPECT_EQ(Values(copy.Get()), (std::vector<DWORD>{0, 7, 14, 21}));
  copy->AddDWORD(99);  // a copy: the store's object does not change
  qv::CObjectPtr<qv::IIndexValueCollection> again;
  ASSERT_EQ(store.GetUpdateCopy(again.Receive()), S_OK);
  // Two calls give two objects, and the 99 added to the first one is missing from the second.
  EXPECT_NE(again.Get(), copy.Get());
  EXPECT_EQ(Values(again.Get()).size(), 4u);

  ASSERT_EQ(store.UpdateInstance(Update(2).Get()), S_OK);  // smaller: in place
  EXPECT_EQ(store.GetStoreHeader().updateOffset, first);
  ASSERT_EQ(store.GetUpdateCopy(again.Receive()), S_OK);
  EXPECT_EQ(Values(again.Get()), (std::vector<DWORD>{0, 7}));
  ASSERT_EQ(store.UpdateInstance(Update(40).Get()), S_OK);  // larger: moved, the header follows
  const uint64_t moved = store.GetStoreHeader().updateOffset;
  EXPECT_NE(moved, first);
  store.Close();
  const std::string file = Bytes("u.dat");
  // The header on disk has to name the new place too, not just the one in memory. The record there
  // is of kind 2, an update, while the instance is of kind 1.
  EXPECT_EQ(StoreHeader(file).updateOffset, moved);
  EXPECT_EQ(RecordHeader(RecordAt(file, moved)).kind, 2u);

  ASSERT_EQ(store.Open(Params(PathOf("u.dat"), OPEN_EXISTING)), S_OK);
  ASSERT_EQ(store.GetUpdateCopy(again.Receive()), S_OK);
  EXPECT_EQ(Values(again.Get()).size(), 40u);
  // The last of the 40 entries is 7 * 39 = 273, so the moved update was loaded whole.
  EXPECT_EQ(Values(again.Get())[39], 7u * 39);
}

TEST_F(ErrorInstanceStore, AFailedHeaderWriteKeepsTheLastGoodUpdate) {
  CTestErrorStore store;
  ASSERT_EQ(store.Open(Params(PathOf("f.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
  // The size to return to: a first update that fails must leave the file no longer than this.
  const size_t withInstance = Bytes("f.dat").size();

  // The first update is taken out again: the header never names it.
  store.m_failHeaderWrite = true;
  EXPECT_EQ(store.UpdateInstance(Update(3).Get()), E_FAIL);
  EXPECT_EQ(store.GetStoreHeader().updateOffset, 0u);
  EXPECT_EQ(Bytes("f.dat").size(), withInstance);

  store.m_failHeaderWrite = false;
  ASSERT_EQ(store.UpdateInstance(Update(3).Get()), S_OK);
  const uint64_t good = store.GetStoreHeader().updateOffset;
  // A larger update cannot be named: the good one stays where it was, whole.
  store.m_failHeaderWrite = true;
  // Fifty entries do not fit where three were, so this update needs a new record and a header that
  // names it.
  EXPECT_EQ(store.UpdateInstance(Update(50).Get()), E_FAIL);
  EXPECT_EQ(store.GetStoreHeader().updateOffset, good);
  qv::CObjectPtr<qv::IIndexValueCollection> copy;
  ASSERT_EQ(store.GetUpdateCopy(copy.Receive()), S_OK);
  EXPECT_EQ(Values(copy.Get()), (std::vector<DWORD>{0, 7, 14}));
  // One rewritten in place keeps its offset, so the header still names it.
  EXPECT_EQ(store.UpdateInstance(Update(2).Get()), E_FAIL);
  EXPECT_EQ(store.GetStoreHeader().updateOffset, good);
  ASSERT_EQ(store.GetUpdateCopy(copy.Receive()), S_OK);
  EXPECT_EQ(Values(copy.Get()), (std::vector<DWORD>{0, 7}));
  store.m_failHeaderWrite = false;
  store.Close();
  ASSERT_EQ(store.Open(Params(PathOf("f.dat"), OPEN_EXISTING)), S_OK);
  ASSERT_EQ(store.GetUpdateCopy(copy.Receive()), S_OK);
  EXPECT_EQ(Values(copy.Get()), (std::vector<DWORD>{0, 7}));
  EXPECT_EQ(Walk(Bytes("f.dat")).size(), 2u);  // the instance and the update, nothing left over
}

TEST_F(ErrorInstanceStore, ScramblingTwiceRestoresAndAnotherKeyFailsEveryCheck) {
  qv::CErrorInstanceStore store;
  // These are 43 characters against a 32-byte key, so the last 11 are scrambled with the start of
  // the key again.
  std::string text = "some bytes of a report, longer than one key";
  std::string scrambled = text;
  ASSERT_EQ(store.ScrambleRecord(scrambled.data(), scrambled.size()), S_OK);
  EXPECT_EQ(scrambled, Unscrambled(text));
  ASSERT_EQ(store.ScrambleRecord(scrambled.data(), scrambled.size()), S_OK);
  EXPECT_EQ(scrambled, text);
  EXPECT_EQ(store.ScrambleRecord(nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(store.ScrambleRecord(text.data(), 0), E_INVALIDARG);

  const char other[] = "0123456789abcdef0123456789ABCDEF";
  store.SetScrambleKey(other);
  ASSERT_EQ(store.Open(Params(PathOf("k.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(2).Get()), S_OK);
  ASSERT_EQ(store.UpdateInstance(Update(3).Get()), S_OK);
  store.Close();
  const std::string file = Bytes("k.dat");
  EXPECT_EQ(Unscrambled(RecordAt(file, StoreHeader(file).instanceOffset).substr(40), other), Saved(Report(2).Get()));
  qv::CErrorInstanceStore reader;  // the built-in key
  // Opening works with the wrong key because the headers are stored plain and only the values are
  // scrambled. The mismatch shows when the update's value is read and checked.
  ASSERT_EQ(reader.Open(Params(PathOf("k.dat"), OPEN_EXISTING, 0, GENERIC_READ)), S_OK);
  qv::CObjectPtr<qv::IIndexValueCollection> copy;
  EXPECT_EQ(reader.GetUpdateCopy(copy.Receive()), kCorrupt);
  // The key may be changed while the store is open: the next copy is unscrambled with the new one,
  // without another Open.
  reader.SetScrambleKey(other);
  EXPECT_EQ(reader.GetUpdateCopy(copy.Receive()), S_OK);
}

TEST_F(ErrorInstanceStore, DamagedStoresAreRefused) {
  qv::CErrorInstanceStore writer;
  ASSERT_EQ(writer.Open(Params(PathOf("good.dat"))), S_OK);
  ASSERT_EQ(writer.AddInstance(Report(2).Get()), S_OK);
  ASSERT_EQ(writer.UpdateInstance(Update(2).Get()), S_OK);
  writer.Close();
  const std::string good = Bytes("good.dat");
  const qv::ErrorStoreHeader header = StoreHeader(good);
  // Puts a changed store header into a copy of the good file. With fixCrc its checksum is made
  // right again, so that the store has to refuse the content and cannot stop at the checksum.
  auto withHeader = [&](qv::ErrorStoreHeader h, bool fixCrc) {
    std::string bytes = good;
    if (fixCrc) h.crc = qv::Crc32(&h, 36);
    std::memcpy(bytes.data() + 32, &h, sizeof(h));
    auto file = FileHeader(bytes);  // the reserved area's checksum is not checked by this store
    Put(bytes, 0, file);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each of the three gets one fault: version 3 where the store writes 2, the instance and update
  // offsets exchanged, and an update offset 8 bytes too far, inside the record where no other
  // begins.
  qv::ErrorStoreHeader badVersion = header, swapped = header, nowhere = header;
  badVersion.version = 3;
  std::swap(swapped.instanceOffset, swapped.updateOffset);
  nowhere.updateOffset += 8;
  std::string recordDamage = good;
  {
    auto block = BlockAt(recordDamage, header.updateOffset);
    // The block begins with the 40 bytes of the record file's own header, and the store's 40-byte
    // record header comes after them.
    qv::ErrorStoreRecordHeader rh = RecordHeader(recordDamage.substr(header.updateOffset + 40, 40));
    rh.kind = 5;
    // The checksum covers the kind, so it is computed again. Otherwise a refusal would say nothing
    // about the kind.
    rh.headerCrc = qv::Crc32(&rh, 36);
    std::memcpy(recordDamage.data() + block.ownOffset + 40, &rh, sizeof(rh));
  }
  // In the first case, byte 32 + 36 = 68 is where the store header's checksum begins.
  const Case cases[] = {
      {"store header checksum", withHeader(header, false).replace(32 + 36, 1, "\x55")},
      {"store version", withHeader(badVersion, true)},
      {"offsets of the wrong kinds", withHeader(swapped, true)},
      {"offset of no record", withHeader(nowhere, true)},
      {"record kind", recordDamage},
  };
  for (const Case& c : cases) {
    SetBytes("bad.dat", c.bytes);
    qv::CErrorInstanceStore store;
    // Open itself has to find each of these faults, before a caller asks for any value.
    EXPECT_EQ(store.Open(Params(PathOf("bad.dat"), OPEN_EXISTING, 0, GENERIC_READ)), kCorrupt) << c.what;
    EXPECT_FALSE(store.IsOpen());
    // Nothing of the refused header stays in the store.
    EXPECT_EQ(store.GetStoreHeader().instanceOffset, 0u);
  }
}

TEST_F(ErrorInstanceStore, EntriesAreTwoStringObjects) {
  qv::IKeyValueCollection* raw = nullptr;
  ASSERT_EQ(qv::CErrorInstanceStore::MakeKeyEntry(TEXT("first"), &raw), S_OK);
  qv::IKeyValueCollection* previous = raw;
  // This extra reference keeps the first entry alive after it is replaced, so that the Release
  // below can show who still held it: 0 means that only the test did.
  previous->AddRef();
  ASSERT_EQ(qv::CErrorInstanceStore::MakeDumpEntry(TEXT("C:\\dump.dmp"), &raw), S_OK);  // replaces
  EXPECT_NE(raw, previous);
  EXPECT_EQ(previous->Release(), 0u);  // the store released its reference to the old one
  qv::CObjectPtr<qv::IKeyValueCollection> entry;
  entry.Attach(raw);
  EXPECT_EQ(entry->GetCount(), 2u);
  // Key 0 holds the name of the entry's kind and key 1 its text, both as string objects and not as
  // plain text values.
  for (auto [key, text] : {std::pair<uint64_t, const WCHAR*>{0, TEXT("Dump")}, {1, TEXT("C:\\dump.dmp")}}) {
    EXPECT_EQ(entry->GetType(key), qv::ValueType::Object);
    qv::CObjectPtr<qv::IObject> item;
    ASSERT_TRUE(entry->GetObject(key, item.Receive()));
    qv::CObjectPtr<qv::IString> string;
    string.QueryFrom(item.Get(), qv::IID_IString);
    ASSERT_NE(string.Get(), nullptr);
    EXPECT_EQ(qv::WString(string->GetStringW()), text);
  }
  EXPECT_EQ(qv::CErrorInstanceStore::MakeKeyEntry(TEXT("x"), nullptr), E_INVALIDARG);
}

}  // namespace
