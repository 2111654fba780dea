// The settings manager's contract, through the library's own exports.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SettingsTestSupport.h"
#include "qvModuleLifetimeMgr.h"
#include "qvWString.h"

namespace {

using namespace settingstest;

// Checks settings managers, keys, value lists and the copier through the library's factory. A
// manager opens or creates a key, writes on the key stay pending, and CommitKey makes them visible
// to other managers of the same store. Product() gives a manager of the one product store,
// StoreFile() one bound to a file of the test's own. Later tests look beneath the interface: at
// the files' size and format version, at object counts, and at what a module host gets back.
TEST_F(SettingsManagerTest, AbsentKeysAndValuesGiveNotFoundAndLeaveOutputsAlone) {
  CObjectPtr<ISettingsManager> manager = Product();
  CObjectPtr<ISettingsKey> key;
  EXPECT_EQ(manager->OpenKey(TEXT("Dynamic\\QEL\\Settings"), key.Receive()), SR::NotFound);
  EXPECT_EQ(manager->OpenKeyForRead(TEXT("Dynamic\\QEL\\Settings"), key.Receive()), SR::NotFound);
  EXPECT_EQ(manager->OpenKeyForEnum(TEXT("Dynamic\\QEL\\Settings"), key.Receive()), SR::NotFound);
  EXPECT_FALSE(key);
  // HRESULTs of the form 0x8007xxxx carry a Win32 code in the low half; 0x490 is ERROR_NOT_FOUND.
  EXPECT_EQ(qv::ResultToHResult(SR::NotFound), static_cast<HRESULT>(0x80070490));

  // A created key reads as empty until something is written.
  key = Create(manager, TEXT("Dynamic\\QEL\\Settings"));
  // 77 is written nowhere, so a change of the output would show.
  uint32_t value = 77;
  EXPECT_EQ(key->GetDWORD(TEXT("FirstLaunch"), &value), SR::NotFound);
  EXPECT_EQ(value, 77u);
  size_t size = 10;
  // The missing value is reported before the null buffer: had it existed, the answer would be
  // BufferTooSmall.
  EXPECT_EQ(key->GetString(TEXT("LayoutType"), nullptr, &size), SR::NotFound);
  uint32_t count = 9;
  // Having no subkeys is a result and not an error: the count is written as 0, while index 0 is
  // already past the end.
  EXPECT_EQ(key->GetSubkeyCount(&count), Result::Ok);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(key->EnumSubkey(0, nullptr, &size), SR::NotFound);

  // Path grammar: an empty part is refused; one leading or trailing backslash is not a part.
  EXPECT_EQ(manager->CreateKey(TEXT("a\\\\b"), key.Receive()), Result::InvalidArgument);
  EXPECT_EQ(manager->CreateKey(nullptr, key.Receive()), Result::InvalidArgument);
  WriteDword(manager, TEXT("\\Trim\\Me\\"), TEXT("v"), 1);
  EXPECT_EQ(manager->OpenKey(TEXT("Trim\\Me"), key.Receive()), Result::Ok);
}

TEST_F(SettingsManagerTest, ShortBuffersGiveBufferTooSmallWithTheSizeNeeded) {
  CObjectPtr<ISettingsManager> manager = Product();
  CObjectPtr<ISettingsKey> key = Create(manager, TEXT("KVB\\Support\\ProductInformation"));
  ASSERT_EQ(key->SetString(TEXT("BuildName"), TEXT("hello")), Result::Ok);
  const BYTE blob[3] = {1, 2, 3};
  ASSERT_EQ(key->SetBinary(TEXT("Blob"), blob, sizeof(blob)), Result::Ok);
  // The key for reading is opened on the store, so the values have to be committed first.
  ASSERT_EQ(manager->CommitKey(key), Result::Ok);
  CObjectPtr<ISettingsKey> child = Create(manager, TEXT("KVB\\Support\\ProductInformation\\Child"));
  ASSERT_EQ(manager->CommitKey(child), Result::Ok);

  struct Case {
    bool withBuffer;
    size_t capacity;
    Result expected;
  };
  // A null buffer asks for the size, whatever capacity comes with it. "hello" needs 6 characters
  // with its terminator, so 5 is one short and 6 just fits.
  const Case cases[] = {{false, 0, SR::BufferTooSmall},
                        {false, 100, SR::BufferTooSmall},
                        {true, 5, SR::BufferTooSmall},
                        {true, 6, Result::Ok},
                        {true, 260, Result::Ok}};
  CObjectPtr<ISettingsKey> read;
  ASSERT_EQ(manager->OpenKeyForRead(TEXT("KVB\\Support\\ProductInformation"), read.Receive()), Result::Ok);
  CObjectPtr<qv::ISettingsValueEnum> values;
  ASSERT_EQ(read->EnumValues(values.Receive()), Result::Ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << (c.withBuffer ? " with buffer" : " null"));
    // The rest of the array is zero, so an untouched buffer reads as "xxx" and a partly copied
    // name would show.
    WCHAR buffer[260] = {TEXT('x'), TEXT('x'), TEXT('x')};
    size_t size = c.capacity;
    EXPECT_EQ(read->GetString(TEXT("BuildName"), c.withBuffer ? buffer : nullptr, &size), c.expected);
    EXPECT_EQ(size, 6u);  // "hello" and its terminator
    EXPECT_EQ(qv::WString(buffer), c.expected == Result::Ok ? TEXT("hello") : TEXT("xxx"));

    // The size goes in as capacity and comes back as the need, so it is set again before each
    // call.
    size = c.capacity;  // subkey "Child"
    EXPECT_EQ(read->EnumSubkey(0, c.withBuffer ? buffer : nullptr, &size), c.expected);
    EXPECT_EQ(size, 6u);

    size = c.capacity;  // value names are "Blob" and "BuildName"
    uint32_t type = 99;
    // Item 1 is "BuildName", since "Blob" sorts first. It needs 9 + 1 = 10 characters, so capacity
    // 6, enough for the two calls above, is too small here and only 260 passes.
    EXPECT_EQ(values->GetItem(1, c.withBuffer ? buffer : nullptr, &size, &type),
              size_t{10} <= c.capacity && c.withBuffer ? Result::Ok : SR::BufferTooSmall);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, static_cast<uint32_t>(qv::SETTINGS_TYPE_STRING));
  }
  BYTE bytes[3] = {};
  size_t byteCount = 2;
  // The failed call leaves 3 in byteCount, which the second call then passes as its capacity:
  // asking once and repeating with the returned size works.
  EXPECT_EQ(read->GetBinary(TEXT("Blob"), bytes, &byteCount), SR::BufferTooSmall);
  EXPECT_EQ(byteCount, 3u);
  EXPECT_EQ(read->GetBinary(TEXT("Blob"), bytes, &byteCount), Result::Ok);
  EXPECT_EQ(bytes[2], 3);
  EXPECT_EQ(qv::ResultToHResult(SR::BufferTooSmall), static_cast<HRESULT>(0x8007007A));
}

TEST_F(SettingsManagerTest, WritesReachTheStoreOnlyWithTheirCommit) {
  CObjectPtr<ISettingsManager> writer = Product();
  CObjectPtr<ISettingsManager> reader = Product();
  CObjectPtr<ISettingsKey> key = Create(writer, TEXT("Dynamic\\QEL\\Settings\\Toolbar"));
  ASSERT_EQ(key->SetDWORD(TEXT("FirstLaunch"), 1), Result::Ok);
  ASSERT_EQ(key->SetString(TEXT("Mode"), TEXT("compact")), Result::Ok);

  // The writing key sees its own writes; nobody else does, not even the key's existence.
  uint32_t value = 0;
  // Found under another case and before the commit: names ignore case, and the key looks at its
  // pending writes too.
  EXPECT_EQ(key->GetDWORD(TEXT("firstlaunch"), &value), Result::Ok);
  EXPECT_EQ(value, 1u);
  CObjectPtr<ISettingsKey> other;
  EXPECT_EQ(reader->OpenKey(TEXT("Dynamic\\QEL\\Settings\\Toolbar"), other.Receive()), SR::NotFound);

  // A key may be committed through any manager of the library: it goes to its own store.
  ASSERT_EQ(reader->CommitKey(key), Result::Ok);
  ASSERT_EQ(reader->OpenKey(TEXT("dynamic\\qel\\settings\\TOOLBAR"), other.Receive()), Result::Ok);
  EXPECT_EQ(other->GetDWORD(TEXT("FirstLaunch"), &value), Result::Ok);
  EXPECT_EQ(ReadString(other, TEXT("Mode")), TEXT("compact"));
  // The value exists but is a string, which is told apart from a missing one.
  EXPECT_EQ(other->GetDWORD(TEXT("Mode"), &value), SR::TypeMismatch);

  // Read-only keys refuse writes; a foreign object is not a key.
  CObjectPtr<ISettingsKey> readOnly;
  ASSERT_EQ(reader->OpenKeyForRead(TEXT("Dynamic\\QEL\\Settings\\Toolbar"), readOnly.Receive()), Result::Ok);
  EXPECT_EQ(readOnly->SetDWORD(TEXT("FirstLaunch"), 0), Result::AccessDenied);
  EXPECT_EQ(reader->CommitKey(nullptr), Result::InvalidArgument);
  // The pointer really addresses a manager, so the library has to recognise its own keys before it
  // uses the object as one.
  EXPECT_EQ(reader->CommitKey(reinterpret_cast<ISettingsKey*>(static_cast<qv::IObject*>(writer.Get()))),
            Result::InvalidArgument);
}

TEST_F(SettingsManagerTest, EnumeratesSubkeysAndValuesInNameOrder) {
  CObjectPtr<ISettingsManager> manager = Product();
  // Written out of order, and {C} only as the parent of Deep: a missing parent is made along with
  // its child.
  for (const WCHAR* path :
       {TEXT("Quillon\\OBJID\\{B}"), TEXT("Quillon\\OBJID\\{a}"), TEXT("Quillon\\OBJID\\{C}\\Deep")}) {
    WriteDword(manager, path, TEXT("x"), 1);
  }
  CObjectPtr<ISettingsKey> key;
  ASSERT_EQ(manager->OpenKeyForEnum(TEXT("Quillon\\OBJID"), key.Receive()), Result::Ok);
  uint32_t count = 0;
  ASSERT_EQ(key->GetSubkeyCount(&count), Result::Ok);
  // {C} counts although nothing was written in it, and Deep does not, being one level further
  // down.
  ASSERT_EQ(count, 3u);
  std::vector<qv::WString> names;
  for (uint32_t i = 0; i < count; ++i) {
    WCHAR name[40];
    size_t size = 40;
    ASSERT_EQ(key->EnumSubkey(i, name, &size), Result::Ok);
    names.push_back(name);
  }
  // The order ignores case: by character code, B (66) would come before a (97).
  EXPECT_EQ(names, (std::vector<qv::WString>{TEXT("{a}"), TEXT("{B}"), TEXT("{C}")}));

  // Values: the committed ones and the key's own pending ones, with their types.
  CObjectPtr<ISettingsKey> values = Create(manager, TEXT("Quillon\\OBJID\\{a}"));
  ASSERT_EQ(values->SetString(TEXT("InProc64"), TEXT("%INSTALLDIR64%\\x.dll")), Result::Ok);
  // An empty binary value needs no data pointer and still counts as a value.
  ASSERT_EQ(values->SetBinary(TEXT("Blob"), nullptr, 0), Result::Ok);
  CObjectPtr<qv::ISettingsValueEnum> list;
  ASSERT_EQ(values->EnumValues(list.Receive()), Result::Ok);
  int32_t valueCount = 0;
  ASSERT_EQ(list->GetCount(&valueCount), Result::Ok);
  // One committed value, x, and the two still pending on this key.
  ASSERT_EQ(valueCount, 3);
  const std::pair<const WCHAR*, uint32_t> expected[] = {{TEXT("Blob"), qv::SETTINGS_TYPE_BINARY},
                                                        {TEXT("InProc64"), qv::SETTINGS_TYPE_STRING},
                                                        {TEXT("x"), qv::SETTINGS_TYPE_DWORD}};
  for (uint32_t i = 0; i < 3; ++i) {
    WCHAR name[40];
    size_t size = 40;
    uint32_t type = 99;
    ASSERT_EQ(list->GetItem(i, name, &size, &type), Result::Ok);
    EXPECT_EQ(qv::WString(name), expected[i].first);
    EXPECT_EQ(type, expected[i].second);
  }
  size_t size = 40;
  // Index 3 is the count, one past the last item. The range is checked before the buffer, or the
  // null name would give BufferTooSmall.
  EXPECT_EQ(list->GetItem(3, nullptr, &size, nullptr), SR::NotFound);
}

TEST_F(SettingsManagerTest, CopiesAKeyTreeIntoAWorkingCopy) {
  qvtest::CTempFolder files;
  std::string source = files.Path() + "/set-priv.dat";
  {
    // The source file, written once as a working copy and then opened read-only as the product's
    // private settings file is.
    CObjectPtr<ISettingsManager> writer = StoreFile(source, qv::SETTINGS_STORE_WORKING_COPY);
    WriteDword(writer, TEXT("QEL\\Settings\\InstOps"), TEXT("ToolbarMode"), 1);
    WriteDword(writer, TEXT("QEL\\Settings\\Toolbar\\S-1-22-1-0"), TEXT("ChromeToolbarVisible"), 0);
    WriteDword(writer, TEXT("QEL"), TEXT("Top"), 5);
    WriteDword(writer, TEXT("Other"), TEXT("NotCopied"), 1);
  }
  CObjectPtr<ISettingsManager> from = StoreFile(source, qv::SETTINGS_STORE_READ);
  std::string copyPath = files.Path() + "/QEL7DC.tmp";
  CObjectPtr<ISettingsManager> to = StoreFile(copyPath, qv::SETTINGS_STORE_WORKING_COPY);
  WriteDword(to, TEXT("QEL"), TEXT("Top"), 9);  // already in the destination

  CObjectPtr<qv::ISettingsCopier> copier;
  ASSERT_EQ(m_library.Create(qv::CLSID_SettingsCopier, qv::IID_ISettingsCopier, copier), Result::Ok);
  // A source key that is missing is an error and not an empty copy.
  EXPECT_EQ(copier->CopyKey(from, TEXT("Missing"), to, TEXT("QEL"), true), SR::NotFound);
  ASSERT_EQ(copier->CopyKey(from, TEXT("QEL"), to, TEXT("QEL"), false), Result::Ok);

  CObjectPtr<ISettingsKey> key;
  uint32_t value = 0;
  ASSERT_EQ(to->OpenKey(TEXT("QEL"), key.Receive()), Result::Ok);
  EXPECT_EQ(key->GetDWORD(TEXT("Top"), &value), Result::Ok);
  EXPECT_EQ(value, 9u);  // kept without overwrite
  ASSERT_EQ(copier->CopyKey(from, TEXT("QEL"), to, TEXT("QEL"), true), Result::Ok);
  // The key was opened before the second copy and still reads the new value, so an open key
  // follows later commits.
  EXPECT_EQ(key->GetDWORD(TEXT("Top"), &value), Result::Ok);
  EXPECT_EQ(value, 5u);
  ASSERT_EQ(to->OpenKey(TEXT("QEL\\Settings\\Toolbar\\S-1-22-1-0"), key.Receive()), Result::Ok);
  EXPECT_EQ(key->GetDWORD(TEXT("ChromeToolbarVisible"), &value), Result::Ok);
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(to->OpenKey(TEXT("QEL\\Settings\\InstOps"), key.Receive()), Result::Ok);
  EXPECT_EQ(to->OpenKey(TEXT("Other"), key.Receive()), SR::NotFound);

  // The copy is served and written like any store; the read-only source refuses writes.
  ASSERT_EQ(from->OpenKey(TEXT("QEL"), key.Receive()), Result::Ok);
  EXPECT_EQ(key->SetDWORD(TEXT("Top"), 1), Result::AccessDenied);
  // The key does not exist and a read-only store cannot make it, so the answer is that of an open.
  EXPECT_EQ(from->CreateKey(TEXT("QEL\\New"), key.Receive()), SR::NotFound);
  EXPECT_TRUE(IsPrivate(copyPath));
}

// A key read as absent is found by the very next read once any connection commits it: another
// store on the same file, the reading store itself (a key below it), or a copy into it.
TEST_F(SettingsManagerTest, AnAbsentKeyIsFoundAsSoonAsAnyConnectionCommitsIt) {
  qvtest::CTempFolder files;
  const std::string path = files.Path() + "/store.dat";
  CObjectPtr<ISettingsManager> writer = StoreFile(path, qv::SETTINGS_STORE_WORKING_COPY);
  CObjectPtr<ISettingsManager> reader = StoreFile(path, qv::SETTINGS_STORE_READ);
  CObjectPtr<ISettingsKey> key;
  // Asks twice, because the second answer may come from a remembered absence, which a later commit
  // has to undo.
  const auto absentTwice = [&](ISettingsManager* manager, const WCHAR* keyPath) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(manager->OpenKeyForRead(keyPath, key.Receive()), SR::NotFound) << i;
  };

  absentTwice(reader, TEXT("Late\\Key"));
  absentTwice(reader, TEXT("Late"));
  // One commit makes both the key and its parent, so both remembered absences have to go.
  WriteDword(writer, TEXT("Late\\Key"), TEXT("v"), 1);
  EXPECT_EQ(reader->OpenKeyForRead(TEXT("Late\\Key"), key.Receive()), Result::Ok);
  EXPECT_EQ(reader->OpenKeyForRead(TEXT("Late"), key.Receive()), Result::Ok);

  absentTwice(writer, TEXT("Own\\Parent"));
  // Here the same manager reads and writes, and the key read as absent appears only as the parent
  // of the committed one.
  WriteDword(writer, TEXT("Own\\Parent\\Child"), TEXT("v"), 2);
  EXPECT_EQ(writer->OpenKeyForRead(TEXT("Own\\Parent"), key.Receive()), Result::Ok);

  absentTwice(writer, TEXT("Copied"));
  CObjectPtr<qv::ISettingsCopier> copier;
  ASSERT_EQ(m_library.Create(qv::CLSID_SettingsCopier, qv::IID_ISettingsCopier, copier), Result::Ok);
  // No CommitKey is called for a copy, yet it has to reach both the store that asked before and
  // the other connection on the file.
  ASSERT_EQ(copier->CopyKey(reader, TEXT("Late"), writer, TEXT("Copied"), false), Result::Ok);
  EXPECT_EQ(writer->OpenKeyForRead(TEXT("Copied"), key.Receive()), Result::Ok);
  EXPECT_EQ(reader->OpenKeyForRead(TEXT("Copied\\Key"), key.Receive()), Result::Ok);
}

// Reads of the product store answer from what they read before only while nobody committed: a
// value changed, a value and a key added, a tree copied in, each read twice before its commit.
TEST_F(SettingsManagerTest, ProductStoreReadsFollowEveryCommit) {
  CObjectPtr<ISettingsManager> writer = Product();
  CObjectPtr<ISettingsManager> reader = Product();
  WriteDword(writer, TEXT("Dynamic\\QEL\\Settings\\Seen"), TEXT("Count"), 1);
  CObjectPtr<ISettingsKey> seen = Create(reader, TEXT("Dynamic\\QEL\\Settings\\Seen"));
  // Created but not committed, so the key object is usable while the store does not have the key
  // yet.
  CObjectPtr<ISettingsKey> late = Create(reader, TEXT("Dynamic\\QEL\\Settings\\Late"));
  CObjectPtr<ISettingsKey> key;
  uint32_t value = 0;
  // The second round may be answered from what the first one read; both have to agree.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen->GetDWORD(TEXT("count"), &value), Result::Ok) << i;
    EXPECT_EQ(value, 1u) << i;
    EXPECT_EQ(seen->GetDWORD(TEXT("Added"), &value), SR::NotFound) << i;
    EXPECT_EQ(late->GetDWORD(TEXT("v"), &value), SR::NotFound) << i;
    EXPECT_EQ(reader->OpenKeyForRead(TEXT("Copied\\Seen"), key.Receive()), SR::NotFound) << i;
  }
  // Another case of the same name: this changes Count and does not add a second value.
  WriteDword(writer, TEXT("Dynamic\\QEL\\Settings\\Seen"), TEXT("COUNT"), 2);
  EXPECT_EQ(seen->GetDWORD(TEXT("Count"), &value), Result::Ok);
  EXPECT_EQ(value, 2u);
  WriteDword(writer, TEXT("Dynamic\\QEL\\Settings\\Seen"), TEXT("Added"), 3);
  EXPECT_EQ(seen->GetDWORD(TEXT("Added"), &value), Result::Ok);
  EXPECT_EQ(value, 3u);
  WriteDword(writer, TEXT("Dynamic\\QEL\\Settings\\Late"), TEXT("v"), 4);
  // The key object dates from before the writer's commit of that path and now finds the value.
  EXPECT_EQ(late->GetDWORD(TEXT("v"), &value), Result::Ok);
  EXPECT_EQ(value, 4u);

  CObjectPtr<qv::ISettingsCopier> copier;
  ASSERT_EQ(m_library.Create(qv::CLSID_SettingsCopier, qv::IID_ISettingsCopier, copier), Result::Ok);
  ASSERT_EQ(copier->CopyKey(writer, TEXT("Dynamic\\QEL\\Settings"), writer, TEXT("Copied"), false), Result::Ok);
  ASSERT_EQ(reader->OpenKeyForRead(TEXT("Copied\\Seen"), key.Receive()), Result::Ok);
  EXPECT_EQ(key->GetDWORD(TEXT("Count"), &value), Result::Ok);
  EXPECT_EQ(value, 2u);
}

TEST_F(SettingsManagerTest, StoreFileModesAndBinding) {
  qvtest::CTempFolder files;
  std::string path = files.Path() + "/store.dat";
  StoreFile(path, qv::SETTINGS_STORE_READ, SR::NotFound);
  StoreFile(path, 2, Result::InvalidArgument);
  {
    CObjectPtr<ISettingsManager> first = StoreFile(path, qv::SETTINGS_STORE_WORKING_COPY);
    WriteDword(first, TEXT("Stale"), TEXT("v"), 1);
    qv::WString wide(path.begin(), path.end());
    // Once bound, a manager refuses a second open, even for the same path and mode.
    EXPECT_EQ(first->OpenStoreFile(wide.c_str(), qv::SETTINGS_STORE_WORKING_COPY, 0), Result::InvalidArgument);
  }
  // A new working copy starts empty, whatever was left at its path.
  CObjectPtr<ISettingsManager> fresh = StoreFile(path, qv::SETTINGS_STORE_WORKING_COPY);
  CObjectPtr<ISettingsKey> key;
  EXPECT_EQ(fresh->OpenKey(TEXT("Stale"), key.Receive()), SR::NotFound);

  // A file that is no store is refused.
  std::string junk = files.Path() + "/junk.dat";
  FILE* file = fopen(junk.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // An SQLite file begins with a fixed header, which this text does not have.
  fputs("this is not a settings store, not at all, really not", file);
  fclose(file);
  StoreFile(junk, qv::SETTINGS_STORE_READ, SR::Corrupt);

  CObjectPtr<ISettingsManager> unbound;
  ASSERT_EQ(m_library.Create(qv::CLSID_SettingsStoreFile, qv::IID_ISettingsManager, unbound), Result::Ok);
  // The class can be created without a file, but opening a key is refused until OpenStoreFile has
  // bound it.
  EXPECT_EQ(unbound->OpenKey(TEXT("QEL"), key.Receive()), SR::NotOpen);
  // The product's manager has its store already and does not take a file, so the path does not
  // matter.
  EXPECT_EQ(Product()->OpenStoreFile(TEXT("/tmp/x"), qv::SETTINGS_STORE_READ, 0), Result::NotImplemented);
}

TEST_F(SettingsManagerTest, TheProductStoreIsPrivate) {
  {
    CObjectPtr<ISettingsManager> manager = Product();
    WriteDword(manager, TEXT("Dynamic\\QEL\\Settings\\ChromeMigration"), TEXT("ChromeLockwellMigrationDone"), 1);
  }
  // With the manager gone no object is left, the key that was written included.
  EXPECT_EQ(m_library.GetObjectCount(), 0u);
  std::string folder = m_data.Path() + "/qvSet";
  EXPECT_TRUE(IsPrivate(folder));
  EXPECT_TRUE(IsPrivate(folder + "/settings.db"));
}

TEST_F(SettingsManagerTest, FactoryAnswersOnlyItsObjects) {
  // A marker that is compared and not dereferenced: a refused GetFactory leaves the output as it
  // was.
  qv::IObject* factory = reinterpret_cast<qv::IObject*>(0x1);
  EXPECT_EQ(m_library.GetFactory(qv::IID_ISettingsManager, &factory), Result::InvalidArgument);
  EXPECT_EQ(factory, reinterpret_cast<qv::IObject*>(0x1));
  EXPECT_EQ(m_library.GetFactory(qv::CLSID_SettingsManager, nullptr), Result::InvalidArgument);

  CObjectPtr<ISettingsManager> manager;
  EXPECT_EQ(m_library.Create(qv::CLSID_SettingsManager, qv::IID_ISettingsCopier, manager), Result::NoInterface);
  EXPECT_FALSE(manager);
  EXPECT_EQ(m_library.GetObjectCount(), 0u);
  manager = Product();
  CObjectPtr<ISettingsManager> helperFace;
  EXPECT_EQ(helperFace.QueryFrom(manager, qv::IID_ISettingsManagerEx), Result::Ok);
  EXPECT_EQ(helperFace.Get(), manager.Get());
  // Two pointers, one object: the second interface is another view of the manager, at the same
  // address.
  EXPECT_EQ(m_library.GetObjectCount(), 1u);
}

// The runtime settings service hands one key object to callers on many threads.
TEST_F(SettingsManagerTest, ThreadsShareOneManagerAndOneKey) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 25;
  CObjectPtr<ISettingsManager> manager = Product();
  CObjectPtr<ISettingsKey> shared = Create(manager, TEXT("Dynamic\\QEL\\Settings\\InstOps"));
  std::vector<std::thread> threads;
  // One slot for each thread, so no lock is needed; the slots are read after the joins.
  std::vector<int> failures(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // Gives t0a to t3y, 100 names with none used twice, so no thread overwrites another's
        // value. More than 26 rounds would run past z.
        qv::WString name = TEXT("t") + qv::WString(1, static_cast<WCHAR>(TEXT('0') + t)) +
                           qv::WString(1, static_cast<WCHAR>(TEXT('a') + i));
        uint32_t value = 0;
        CObjectPtr<ISettingsKey> own;
        // Another thread's CommitKey may store this write before its own thread does, so the read
        // has to find the value pending or committed.
        if (qv::Failed(shared->SetDWORD(name.c_str(), static_cast<uint32_t>(i))) ||
            qv::Failed(shared->GetDWORD(name.c_str(), &value)) || value != static_cast<uint32_t>(i) ||
            qv::Failed(manager->CommitKey(shared)) ||
            qv::Failed(manager->OpenKeyForRead(TEXT("Dynamic\\QEL\\Settings\\InstOps"), own.Receive()))) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
  CObjectPtr<ISettingsKey> key;
  // A new manager sees committed values only; 4 × 25 = 100 of them mean that no write was lost
  // between threads.
  ASSERT_EQ(Product()->OpenKeyForRead(TEXT("Dynamic\\QEL\\Settings\\InstOps"), key.Receive()), Result::Ok);
  CObjectPtr<qv::ISettingsValueEnum> values;
  ASSERT_EQ(key->EnumValues(values.Receive()), Result::Ok);
  int32_t count = 0;
  values->GetCount(&count);
  EXPECT_EQ(count, THREADS * ROUNDS);
}

// A key of N parts costs the store space in N, and a path past the bounds (512 parts of at most
// 255 characters) is refused wherever a caller names one.
TEST_F(SettingsManagerTest, KeyPathsPastTheBoundsAreRefusedAndTheRestCostTheirLength) {
  // Each part repeats one letter, a to z and round again: pathOf(3, 1) is a\b\c.
  auto pathOf = [](size_t parts, size_t length) {
    qv::WString path;
    for (size_t i = 0; i < parts; ++i) {
      if (i != 0) path += TEXT('\\');
      path += qv::WString(length, static_cast<WCHAR>(TEXT('a') + i % 26));
    }
    return path;
  };
  CObjectPtr<ISettingsManager> manager = Product();
  // The cases stand on both sides of each bound: 512 and 513 parts, 255 and 256 characters. The
  // last is a short path within them; its first part is 254 letters a, so it shares no key with
  // the first case.
  struct Case {
    size_t parts;
    size_t length;
    Result expected;
  } cases[] = {{512, 255, Result::Ok},
               {513, 1, Result::InvalidArgument},
               {1, 256, Result::InvalidArgument},
               {3, 254, Result::Ok}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parts << " parts of " << c.length);
    const qv::WString path = pathOf(c.parts, c.length);
    CObjectPtr<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(path.c_str(), key.Receive()), c.expected);
    // The created key is not committed yet, so a good path is not found, while a bad one is
    // refused on opening too.
    EXPECT_EQ(manager->OpenKey(path.c_str(), key.Receive()),
              c.expected == Result::Ok ? SR::NotFound : Result::InvalidArgument);
    if (c.expected == Result::Ok) WriteDword(manager, path.c_str(), TEXT("v"), 1);
  }
  // The deepest key holds 512 × 255 characters, about 260 KB; with each part's full path beside
  // it the store would grow by some 67 MB.
  const std::string file = m_data.Path() + "/qvSet/settings.db";
  std::error_code none;
  const uintmax_t db = std::filesystem::file_size(file);
  // In write-ahead mode recent commits may still lie in the log, so both files count.
  const uintmax_t log = std::filesystem::exists(file + "-wal", none) ? std::filesystem::file_size(file + "-wal") : 0;
  // 8 MiB leaves ample room for the names. Full paths would add prefixes of 1 to 512 parts, about
  // 256 × 512 × 513 / 2 = 33.6 million characters, and a unique index on them as much again.
  EXPECT_LT(db + log, uintmax_t(8) << 20);

  CObjectPtr<qv::ISettingsCopier> copier;
  ASSERT_EQ(m_library.Create(qv::CLSID_SettingsCopier, qv::IID_ISettingsCopier, copier), Result::Ok);
  // The source key does not exist either, yet the answer is InvalidArgument: the target path is
  // checked before the source is looked up.
  EXPECT_EQ(copier->CopyKey(manager, TEXT("aaa"), manager, pathOf(513, 1).c_str(), true), Result::InvalidArgument);
}

// What a store of the first format holds, with each key's full path.
void WriteFirstFormatStore(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The rows link by id: Toolbar (7) and InstOps (9) under QEL (5), under Dynamic (2), under the
  // unnamed root (1). The DWORD 1 is stored as four bytes, lowest first, and "cx" as two-byte
  // characters without a terminator. user_version marks the format, and UserVersion reads it back.
  const char* sql =
      "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES keys(id), name TEXT NOT NULL,"
      " path TEXT NOT NULL UNIQUE COLLATE NOCASE);"
      "CREATE INDEX keys_by_parent ON keys(parent);"
      "CREATE TABLE key_values(key INTEGER NOT NULL REFERENCES keys(id), name TEXT NOT NULL COLLATE NOCASE,"
      " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;"
      "INSERT INTO keys VALUES(1, NULL, '', ''), (2, 1, 'Dynamic', 'Dynamic'), (5, 2, 'QEL', 'Dynamic\\QEL'),"
      " (7, 5, 'Toolbar', 'Dynamic\\QEL\\Toolbar'), (9, 5, 'InstOps', 'Dynamic\\QEL\\InstOps');"
      "INSERT INTO key_values VALUES(7, 'ChromeToolbarVisible', 1, x'01000000'),"
      " (9, 'Mode', 0, CAST('c' AS BLOB) || x'00' || CAST('x' AS BLOB) || x'00');"
      "PRAGMA user_version = 1;";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

int64_t UserVersion(const std::string& path) {
  sqlite3* db = nullptr;
  // Stays -1 when the file cannot be opened or read, which matches no format version.
  int64_t version = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    version = sqlite3_column_int64(statement, 0);
  }
  // The statement goes first, since sqlite3_close refuses a connection with one still open. Both
  // calls accept null, so each failure above can fall through to here.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return version;
}

TEST_F(SettingsManagerTest, StoresOfTheFirstFormatAreReadAndMovedToTheNewOne) {
  // A read-only store file stays as it is and is read in its own form.
  qvtest::CTempFolder files;
  const std::string old = files.Path() + "/old.dat";
  WriteFirstFormatStore(old);
  // The product's store is moved to the new form when opened, keeping every key and value.
  const std::string folder = m_data.Path() + "/qvSet";
  // True only for a new folder, so the old store is the first one the library finds there.
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  WriteFirstFormatStore(folder + "/settings.db");
  for (CObjectPtr<ISettingsManager> manager : {StoreFile(old, qv::SETTINGS_STORE_READ), Product()}) {
    CObjectPtr<ISettingsKey> key;
    ASSERT_EQ(manager->OpenKeyForRead(TEXT("dynamic\\qel\\toolbar"), key.Receive()), Result::Ok);
    uint32_t value = 0;
    EXPECT_EQ(key->GetDWORD(TEXT("ChromeToolbarVisible"), &value), Result::Ok);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(manager->OpenKeyForRead(TEXT("Dynamic\\QEL\\InstOps"), key.Receive()), Result::Ok);
    EXPECT_EQ(ReadString(key, TEXT("Mode")), TEXT("cx"));
    ASSERT_EQ(manager->OpenKeyForEnum(TEXT("Dynamic\\QEL"), key.Receive()), Result::Ok);
    uint32_t count = 0;
    EXPECT_EQ(key->GetSubkeyCount(&count), Result::Ok);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(manager->OpenKey(TEXT("Dynamic\\Other"), key.Receive()), SR::NotFound);
  }
  // Reading left the file's version as it was; the product's store went from 1 to 2.
  EXPECT_EQ(UserVersion(old), 1);
  EXPECT_EQ(UserVersion(folder + "/settings.db"), 2);

  // The moved store takes new keys beside and below the old ones, and a name taken in another case
  // is the same key.
  CObjectPtr<ISettingsManager> manager = Product();
  WriteDword(manager, TEXT("Dynamic\\QEL\\Toolbar\\S-1-22-1-0"), TEXT("v"), 2);
  WriteDword(manager, TEXT("DYNAMIC\\qel\\TOOLBAR"), TEXT("ChromeToolbarVisible"), 0);
  CObjectPtr<ISettingsKey> key;
  ASSERT_EQ(manager->OpenKeyForEnum(TEXT("Dynamic\\QEL"), key.Receive()), Result::Ok);
  uint32_t count = 0;
  EXPECT_EQ(key->GetSubkeyCount(&count), Result::Ok);
  // Still Toolbar and InstOps: the path in another case made no third key, and the S-1-22-1-0 key
  // lies a level below.
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(manager->OpenKey(TEXT("Dynamic\\QEL\\Toolbar"), key.Receive()), Result::Ok);
  uint32_t value = 9;
  EXPECT_EQ(key->GetDWORD(TEXT("ChromeToolbarVisible"), &value), Result::Ok);
  EXPECT_EQ(value, 0u);
}

// A module host that records the module locks given back to it.
class CRecordingHost : public qv::IModuleLifetimeMgr {
 public:
  Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return Result::NoInterface;
  }
  // Counts from 0, so m_references is exactly what others hold. Release deletes nothing at 0, as
  // the host lives on the test's stack.
  uint64_t AddRef() override { return ++m_references; }
  uint64_t Release() override { return --m_references; }
  Result CreateInstanceFromModule(HMODULE, const GUID&, const GUID&, uint8_t, void**) override {
    return Result::NotImplemented;
  }
  Result CreateInstanceFromModule(HMODULE, const GUID&, const GUID&, void**) override { return Result::NotImplemented; }
  Result CreateInstanceFromPath(const WCHAR*, const GUID&, const GUID&, uint8_t, void**) override {
    return Result::NotImplemented;
  }
  Result CreateInstanceFromPathA(const char*, const GUID&, const GUID&, uint8_t, void**) override {
    return Result::NotImplemented;
  }
  Result CreateInstanceFromPath(const WCHAR*, const GUID&, const GUID&, void**) override {
    return Result::NotImplemented;
  }
  Result CreateInstanceFromPathA(const char*, const GUID&, const GUID&, void**) override {
    return Result::NotImplemented;
  }
  Result UnlockModule(HMODULE module) override {
    m_unlocked.push_back(module);
    return Result::Ok;
  }
  Result LockModule(HMODULE) override { return Result::Ok; }

  uint64_t m_references = 0;
  std::vector<HMODULE> m_unlocked;
};

// The hosted factory hands the host to the object, whose final release gives the module lock
// back under the handle the loader gave the library.
TEST_F(SettingsManagerTest, HostedObjectsUnlockTheirModuleInTheHost) {
  // Declared first, so it outlives the copier, which calls it on its final release.
  CRecordingHost host;
  qv::IObject* object = nullptr;
  ASSERT_EQ(m_library.GetFactory(qv::CLSID_SettingsCopier, &object), Result::Ok);
  CObjectPtr<qv::IHostedObjectFactory> factory;
  ASSERT_EQ(factory.QueryFrom(object, qv::IID_IHostedObjectFactory), Result::Ok);
  // The factory pointer holds its own reference now, so the one from GetFactory is given back.
  object->Release();
  CObjectPtr<qv::ISettingsCopier> copier;
  ASSERT_EQ(factory->CreateInstance(qv::IID_ISettingsCopier, copier.ReceiveVoid(), &host), Result::Ok);
  EXPECT_EQ(host.m_references, 1u);
  copier.Release();
  EXPECT_EQ(host.m_references, 0u);
  // Comparing the whole list also catches a second unlock.
  EXPECT_EQ(host.m_unlocked, std::vector<HMODULE>{m_library.Module()});
}

}  // namespace
