/*
 * Drives the registry functions through their public calls and checks results, error codes and the
 * hive files they leave behind. The fixture tests work in a folder of their own: they change keys,
 * read the hive file as text where its form matters, and call ResetRegistry to drop the loaded
 * state so that later reads come from the file. The last two tests use the ":memory:" folder
 * instead and reset the registry themselves. Loaded keys are shared by the whole process, so a
 * test that skips the reset would see the keys of the one before.
 */
#include "RegistryTestSupport.h"

#include <qvplatform/trace.h>

#include <dlfcn.h>
#include <unistd.h>

#include <thread>

namespace {

// A failure is recorded but does not stop the test, and the handle returned is then null. The
// caller closes the key.
HKEY Create(HKEY parent, LPCWSTR path, REGSAM access = KEY_ALL_ACCESS, DWORD options = 0,
            DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, options, access, nullptr, &key, disposition), ERROR_SUCCESS);
  return key;
}

LSTATUS Open(HKEY parent, LPCWSTR path, REGSAM access, HKEY* key) {
  return RegOpenKeyExW(parent, path, 0, access, key);
}

// Asks for the size first, then reads into a buffer of that size. An empty result means either a
// value without data or a failed query, so a caller that must tell them apart also looks at the
// type.
std::vector<BYTE> Query(HKEY key, LPCWSTR name, DWORD* type = nullptr) {
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return {};
  std::vector<BYTE> data(size);
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
  return data;
}

// A failed ASSERT returns from this helper alone, and the calling test goes on.
void Set(HKEY key, LPCWSTR name, DWORD type, const std::vector<BYTE>& data) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
}

}  // namespace

using Registry = CRegistryFolder;

// The readable forms are used just where they give back the same bytes. A string without its
// terminator, with an odd byte count or with a line break is written as hex(1), and a DWORD of
// three bytes as hex(4).
TEST_F(Registry, EveryValueTypeSurvivesTheFileWithItsExactBytes) {
  // A DWORD is stored low byte first but written as a number: 2A 00 00 80 becomes dword:8000002a.
  struct Case {
    const WCHAR* name;
    DWORD type;
    std::vector<BYTE> data;
    const char* form;  // how the hive file writes it
  } cases[] = {
      {TEXT(""), REG_SZ, Bytes({'d', 0, 0, 0}), "@=\"d\""},
      {TEXT("Text"), REG_SZ, Bytes({'a', 0, '"', 0, '\\', 0, 0xE9, 0, 0, 0}), "\"Text\"=\"a\\\"\\\\"},
      {TEXT("Unterminated"), REG_SZ, Bytes({'a', 0, 'b', 0}), "\"Unterminated\"=hex(1):61,00,62,00"},
      {TEXT("Odd"), REG_SZ, Bytes({'a', 0, 'b'}), "\"Odd\"=hex(1):61,00,62"},
      {TEXT("EmptySz"), REG_SZ, {}, "\"EmptySz\"=hex(1):"},
      {TEXT("Expand"), REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0}),
       "\"Expand\"=hex(2):25,00,58,00,25,00,00,00"},
      {TEXT("Multi"), REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), "\"Multi\"=hex(7):61,00,00,00,62"},
      {TEXT("Dword"), REG_DWORD, Bytes({0x2A, 0, 0, 0x80}), "\"Dword\"=dword:8000002a"},
      {TEXT("ShortDword"), REG_DWORD, Bytes({1, 2, 3}), "\"ShortDword\"=hex(4):01,02,03"},
      {TEXT("Qword"), REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), "\"Qword\"=hex(b):01,02,03,04,05,06,07,08"},
      {TEXT("Empty"), REG_BINARY, {}, "\"Empty\"=hex:"},
      {TEXT("None"), REG_NONE, Bytes({0xFF}), "\"None\"=hex(0):ff"},
      {TEXT("Odd type"), 0x12345u, Bytes({0}), "\"Odd type\"=hex(12345):00"},
      {TEXT("Line\"break"), REG_SZ, Bytes({'a', 0, '\n', 0, 0, 0}), "\"Line\\\"break\"=hex(1):61,00,0a,00,00,00"},
  };
  // 300 bytes are too many for one line of the file. The pattern wraps at 256 (k = 37 gives 259,
  // stored as 3), so a lost or swapped piece shows up in the comparison.
  std::vector<BYTE> large(300);
  for (size_t k = 0; k < large.size(); ++k) large[k] = static_cast<BYTE>(k * 7);

  HKEY key = Create(HKEY_LOCAL_MACHINE, TEXT("Software\\Test\\Values"));
  for (const Case& c : cases) Set(key, c.name, c.type, c.data);
  Set(key, TEXT("Large"), REG_BINARY, large);
  RegCloseKey(key);

  std::string text = ReadHiveText();
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Test\\Values]"), std::string::npos);
  // The search accepts the beginning of an entry, so a form may stop early. "Text" stops before
  // the 0xE9 character, which ReadHiveText would return as one non-ASCII byte.
  for (const Case& c : cases) EXPECT_NE(text.find(c.form), std::string::npos) << c.form;
  EXPECT_NE(text.find(",\\\r\n  "), std::string::npos);  // long data continues on indented lines

  qvp::ResetRegistry();  // read everything back from the file
  // The path is asked for in another case than it was created in, because key names match without
  // regard to case.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\test\\VALUES"), KEY_READ, &key), ERROR_SUCCESS);
  for (const Case& c : cases) {
    // 0xDEAD is none of the types in the table. It matters for the values without data, where a
    // failed Query also returns an empty vector and the type alone shows that the value was found.
    DWORD type = 0xDEAD;
    EXPECT_EQ(Query(key, c.name, &type), c.data) << c.form;
    EXPECT_EQ(type, c.type) << c.form;
  }
  EXPECT_EQ(Query(key, TEXT("large")), large);
  RegCloseKey(key);
}

// One bad line spoils the whole hive: nothing before it can be opened, nothing can be added, and
// the file keeps its bytes.
TEST_F(Registry, MalformedHiveFilesAreRefusedWhole) {
  const char* bad[] = {
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n",
      "Windows Registry Editor Version 5.00\r\n\"a\"=\"before any key\"\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\\\Software]\r\n",
      "Windows Registry Editor Version 5.00\r\n[-HKEY_LOCAL_MACHINE\\Software]\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\Software]\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=dword:1\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=dword:0000000g\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=hex:01,0\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=hex:01,\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=hex:01,\\\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=hex:01,\\\r\n02\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=hex(2x):00\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=\"open\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=\"x\\n\"\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=\"x\" trailing\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=-\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"a\"=dword:00000001\r\n\"A\"=hex:\r\n",
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S]\r\nstray\r\n",
      "\xFF\xFEW\0i\0n\0",  // UTF-16 cut in the middle of a character
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\S\xC3]\r\n",
  };
  // The elements are plain char pointers, so the UTF-16 entry ends at its first zero byte. FF FE
  // 57 reaches the file: the byte order mark and half a character.
  for (const char* text : bad) {
    // Drops the state left by the previous text, so that this one is loaded from the file.
    qvp::ResetRegistry();
    { std::ofstream(HiveFile(), std::ios::binary) << text; }
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    HKEY key = nullptr;
    // Several of these texts hold no Software key at all. The corrupt status must therefore come
    // from loading the hive, before the lookup could answer ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software"), KEY_READ, &key), ERROR_REGISTRY_CORRUPT) << text;
    // Creating must fail too. If it began with an empty hive, storing the new key would overwrite
    // the file's content.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("New"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_TRUE(capture.Contains("malformed")) << text;
    EXPECT_EQ(ReadHiveBytes(), std::string(text));  // left as it was
  }
  // Repaired, the hive opens again.
  std::ofstream(HiveFile(), std::ios::binary) << "Windows Registry Editor Version 5.00\r\n\r\n"
                                                 "[HKEY_LOCAL_MACHINE\\S]\r\n; comment\r\n\"a\"=hex:01,\\\r\n  02\r\n";
  HKEY key = nullptr;
  // There is no ResetRegistry before this call: a refused load is not remembered, and the next
  // open reads the file again.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("S"), KEY_READ, &key), ERROR_SUCCESS);
  // The value continues on an indented line, which joins 01 and 02. The same continuation without
  // the indent is among the refused texts above.
  EXPECT_EQ(Query(key, TEXT("a")), Bytes({1, 2}));
  RegCloseKey(key);
}

// The same path names two different keys, chosen by the view flag in the access mask.
TEST_F(Registry, ThirtyTwoAndSixtyFourBitViewsAreKeptApart) {
  HKEY native = Create(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor"), KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  HKEY wow = Create(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor"), KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  Set(native, TEXT("Bits"), REG_DWORD, Bytes({64, 0, 0, 0}));
  Set(wow, TEXT("Bits"), REG_DWORD, Bytes({32, 0, 0, 0}));
  RegCloseKey(native);
  RegCloseKey(wow);
  // Makes the checks below read stored data, so the views must be kept apart in storage as well as
  // in memory.
  qvp::ResetRegistry();

  HKEY key = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor"), KEY_READ, &key), ERROR_SUCCESS);  // native by default
  EXPECT_EQ(Query(key, TEXT("Bits")), Bytes({64, 0, 0, 0}));
  RegCloseKey(key);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor"), KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key), ERROR_SUCCESS);
  EXPECT_EQ(Query(key, TEXT("Bits")), Bytes({32, 0, 0, 0}));
  // Create passes no view flag here, so the view has to come from the parent handle.
  HKEY child = Create(key, TEXT("Child"));  // relative to a 32-bit key, still in the 32-bit view
  RegCloseKey(child);
  RegCloseKey(key);
  // Without a flag the path leads to the native view, where Child was not created.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor\\Child"), KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor\\Child"), KEY_READ | KEY_WOW64_32KEY, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // A 32-bit key is gone only from its own view.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor\\Child"), KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  // Child had to go first, because a key that still has sub-keys is not deleted by this call.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor"), KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Vendor"), KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Follows one key through its life. The steps build on each other: the enumeration expects exactly
// the sub-keys and the value made before it, and the deletions rely on gamma having been created.
TEST_F(Registry, QueriesSizesEnumerationAndErrors) {
  HKEY key = Create(HKEY_CURRENT_USER, TEXT("Software\\Q"));
  Set(key, TEXT("Name"), REG_SZ, Bytes({'a', 0, 'b', 0, 0, 0}));
  DWORD size = 4, type = 0;
  BYTE small[4];
  // "ab" with its terminator takes 6 bytes and the buffer has 4. The call fails but still reports
  // the type and the size needed, so a caller can retry with enough room.
  EXPECT_EQ(RegQueryValueExW(key, TEXT("NAME"), nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(RegQueryValueExW(key, TEXT("missing"), nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // With a buffer but no size pointer, the call cannot know how much it may write.
  EXPECT_EQ(RegQueryValueExW(key, TEXT("Name"), nullptr, &type, small, nullptr), ERROR_INVALID_PARAMETER);

  // Created out of order on purpose of the check below, which expects the names sorted.
  for (const WCHAR* name : {TEXT("beta"), TEXT("Alpha"), TEXT("gamma")}) RegCloseKey(Create(key, name));
  DWORD disposition = 0;
  // Another spelling opens the existing key and does not rename it: the enumeration still returns
  // "Alpha".
  RegCloseKey(Create(key, TEXT("ALPHA"), KEY_ALL_ACCESS, 0, &disposition));
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  std::vector<std::basic_string<WCHAR>> names;
  WCHAR name[256];
  for (DWORD index = 0;; ++index) {
    // The length is the buffer's capacity going in and the name's length coming out, so it must be
    // set again in each round. Left at 4 after "beta", it would be too small for "gamma".
    DWORD length = 256;
    LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(length, std::basic_string<WCHAR>(name).size());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::basic_string<WCHAR>>{TEXT("Alpha"), TEXT("beta"), TEXT("gamma")}));
  // "Alpha" needs six characters with its terminator.
  DWORD shortLength = 3;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &shortLength, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  DWORD nameLength = 256, dataSize = 0;
  // A null data pointer with a size pointer asks for the size alone.
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, &type, nullptr, &dataSize), ERROR_SUCCESS);
  EXPECT_EQ(std::basic_string<WCHAR>(name), TEXT("Name"));
  EXPECT_EQ(dataSize, 6u);
  nameLength = 256;
  // Values are numbered apart from sub-keys: this key has three sub-keys but one value, so index 1
  // is past the end.
  EXPECT_EQ(RegEnumValueW(key, 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // A key with sub-keys is deleted only as a tree.
  RegCloseKey(Create(key, TEXT("gamma\\deep")));
  EXPECT_EQ(RegDeleteKeyW(key, TEXT("gamma")), ERROR_ACCESS_DENIED);
  HKEY deep = nullptr;
  // Kept open across the deletion, to see what a handle to a deleted key answers.
  ASSERT_EQ(Open(key, TEXT("gamma\\deep"), KEY_READ, &deep), ERROR_SUCCESS);
  EXPECT_EQ(SHDeleteKeyW(key, TEXT("Gamma")), ERROR_SUCCESS);
  // The key's deletion is reported ahead of the value's absence, which would give
  // ERROR_FILE_NOT_FOUND. The handle itself is still valid and has to be closed.
  EXPECT_EQ(RegQueryValueExW(deep, TEXT("x"), nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  RegCloseKey(deep);
  EXPECT_EQ(SHDeleteKeyW(key, TEXT("gamma")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key, TEXT("name")), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, TEXT("name")), ERROR_FILE_NOT_FOUND);

  HKEY readOnly = nullptr;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, TEXT("Software\\Q"), KEY_READ, &readOnly), ERROR_SUCCESS);
  // The right to write belongs to the handle, not the key: key is open on the same key with full
  // access and could make this change.
  EXPECT_EQ(RegSetValueExW(readOnly, TEXT("x"), 0, REG_DWORD, small, 4), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(readOnly, TEXT("new"), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);
  // A closed handle is recognized and refused, both in a query and in a second close.
  EXPECT_EQ(RegQueryValueExW(readOnly, TEXT("x"), nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(readOnly), ERROR_INVALID_HANDLE);
  // A path is relative to its parent handle and may not begin with a backslash.
  EXPECT_EQ(Open(HKEY_CURRENT_USER, TEXT("\\Software"), KEY_READ, &sub), ERROR_BAD_PATHNAME);
  RegCloseKey(key);
}

TEST_F(Registry, VolatileKeysAreNeverStored) {
  HKEY key = Create(HKEY_CURRENT_USER, TEXT("Software\\Session"), KEY_ALL_ACCESS, REG_OPTION_VOLATILE);
  Set(key, TEXT("Pid"), REG_DWORD, Bytes({1, 0, 0, 0}));
  HKEY child = nullptr;
  // A stored key under a volatile one would have no parent in the file, so creating it is refused.
  EXPECT_EQ(RegCreateKeyExW(key, TEXT("stored"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  RegCloseKey(Create(key, TEXT("inner"), KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
  RegCloseKey(key);
  // A stored key in the same hive causes a write while the volatile keys still exist, so their
  // absence from the text means that they were left out.
  RegCloseKey(Create(HKEY_CURRENT_USER, TEXT("Software\\Kept")));
  std::string text = ReadHiveText("HKEY_CURRENT_USER");
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Kept]"), std::string::npos);
  EXPECT_EQ(text.find("Session"), std::string::npos);
  qvp::ResetRegistry();
  // The volatile key lived in memory alone and went with the reset.
  EXPECT_EQ(Open(HKEY_CURRENT_USER, TEXT("Software\\Session"), KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, AChangeThatCannotBeStoredFailsAndIsNotKept) {
  HKEY key = Create(HKEY_CURRENT_USER, TEXT("Software\\Kept"));
  Set(key, TEXT("Old"), REG_DWORD, Bytes({1, 0, 0, 0}));
  // The new file cannot be written where a folder stands in its place.
  std::string blocker = HiveFile("HKEY_CURRENT_USER") + ".new." + std::to_string(getpid());
  // A folder at this name blocks the write even for root, whom file permissions would not stop.
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  DWORD number = 2;
  EXPECT_EQ(RegSetValueExW(key, TEXT("New"), 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4),
            ERROR_REGISTRY_IO_FAILED);
  std::filesystem::remove(blocker);
  // Query returns an empty vector for a failed lookup. New was set with four bytes, so an empty
  // result means that it was not kept.
  EXPECT_EQ(Query(key, TEXT("New")), std::vector<BYTE>{});  // read again from the file
  // The handle opened before the failure still works, and the earlier value is intact.
  EXPECT_EQ(Query(key, TEXT("Old")), Bytes({1, 0, 0, 0}));
  RegCloseKey(key);
}

TEST_F(Registry, AdvapiStandInResolvesTheRegistryFunctions) {
  std::string path = qvp::GetConfigFolder(qvp::ConfigKey::SystemDir) + "/advapi32.so";
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so the function is looked up
  // through the library handle.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using DeleteKeyEx = LSTATUS (*)(HKEY, LPCWSTR, REGSAM, DWORD);
  auto deleteKeyEx = reinterpret_cast<DeleteKeyEx>(dlsym(library, "RegDeleteKeyExW"));
  ASSERT_NE(deleteKeyEx, nullptr);
  // The library must supply a function of its own, not lead back to the one linked into this test.
  EXPECT_NE(reinterpret_cast<void*>(deleteKeyEx), reinterpret_cast<void*>(&RegDeleteKeyExW));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, TEXT("Software\\Gone"), KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  // The key was created by the linked function and is deleted through the library, which works
  // only if both act on the same registry.
  EXPECT_EQ(deleteKeyEx(HKEY_LOCAL_MACHINE, TEXT("Software\\Gone"), KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  EXPECT_EQ(deleteKeyEx(HKEY_LOCAL_MACHINE, TEXT("Software\\Gone"), KEY_WOW64_32KEY, 0), ERROR_FILE_NOT_FOUND);
  dlclose(library);
}

// Each thread writes and reads back its own key T0 to T3, so no other thread can change the value
// it expects. What they contend for is the shared parents and the registry's own state.
TEST(RegistryMemory, ConcurrentWritersAndReadersSeeWholeValues) {
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  // Without the fixture the test clears the registry itself, so that the count at the end covers
  // its own keys alone.
  qvp::ResetRegistry();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::basic_string<WCHAR> path = TEXT("Software\\Threads\\T");
      path += static_cast<WCHAR>(TEXT('0') + t);
      for (int i = 0; i < 200; ++i) {
        HKEY key = nullptr;
        // A failed ASSERT in the lambda ends this thread's work, not the test.
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        DWORD value = static_cast<DWORD>(i), read = 0, size = 4;
        ASSERT_EQ(RegSetValueExW(key, TEXT("v"), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), ERROR_SUCCESS);
        ASSERT_EQ(RegQueryValueExW(key, TEXT("v"), nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(read, value);
        RegCloseKey(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  DWORD subKeys = 0;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Threads"), 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The threads may race to create Software\Threads. They must all end up under one parent, or
  // some of the four keys would not be counted here.
  EXPECT_EQ(subKeys, 4u);
  RegCloseKey(key);
}

// Names are compared one UTF-16 unit at a time after upper-casing, so a mapping that changes the
// length does not apply. A character beyond the BMP is two surrogates: U+10428 is D801 DC28 and
// U+10400 is D801 DC00, which differ in the second unit.
TEST(RegistryNames, KeyAndValueNamesCompareByTheFullUpperCaseTable) {
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  qvp::ResetRegistry();
  struct Case {
    const WCHAR* stored;
    const WCHAR* asked;
    bool same;
  } cases[] = {
      {TEXT("caf\u00E9"), TEXT("CAF\u00C9"), true},        // Latin-1
      {TEXT("\u03AC\u03C2"), TEXT("\u0386\u03A3"), true},  // Greek with tonos, final sigma
      {TEXT("\u03C3"), TEXT("\u03C2"), true},              // both sigmas are one capital
      {TEXT("\uFF41\uFF5A"), TEXT("\uFF21\uFF3A"), true},  // fullwidth Latin
      {TEXT("\u04C2\u0501"), TEXT("\u04C1\u0500"), true},  // Cyrillic beyond the basic block
      {TEXT("\u0561\u0586"), TEXT("\u0531\u0556"), true},  // Armenian
      {TEXT("\u10D0"), TEXT("\u1C90"), true},              // Georgian
      {TEXT("\uAB70\u13F8"), TEXT("\u13A0\u13F0"), true},  // Cherokee
      {TEXT("\u0180\u01C6"), TEXT("\u0243\u01C4"), true},  // Latin Extended-B
      {TEXT("\u1E01\u1F00"), TEXT("\u1E00\u1F08"), true},  // Latin Extended Additional, Greek Extended
      {TEXT("\u24D0\u2C30"), TEXT("\u24B6\u2C00"), true},  // circled letters, Glagolitic
      {TEXT("\u00DF"), TEXT("SS"), false},                 // no single capital: compared as it is
      {TEXT("\U00010428"), TEXT("\U00010400"), false},     // beyond the BMP: surrogates compare exactly
      {TEXT("i"), TEXT("\u0130"), false},                  // the dotted capital I is its own upper case
  };
  HKEY root = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Names"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                            nullptr),
            ERROR_SUCCESS);
  for (const Case& c : cases) {
    // Keys of earlier cases stay under root. A new case that expects no match must not ask for a
    // name that an earlier case stored.
    HKEY key = Create(root, c.stored);
    Set(key, c.stored, REG_DWORD, Bytes({1, 0, 0, 0}));
    HKEY other = nullptr;
    EXPECT_EQ(Open(root, c.asked, KEY_READ, &other), c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND)
        << std::string(c.asked, c.asked + std::char_traits<WCHAR>::length(c.asked));
    // Still null where the open was expected to fail, so there is nothing to close.
    if (other) RegCloseKey(other);
    DWORD size = 0;
    // The same pair of spellings is tried as a value name, since keys and values must follow the
    // same rule.
    EXPECT_EQ(RegQueryValueExW(key, c.asked, nullptr, nullptr, nullptr, &size),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
  }
  RegCloseKey(root);
  qvp::ResetRegistry();
}
