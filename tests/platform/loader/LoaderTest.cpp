/*
 * Tests a module loader with the Windows interface that works on ELF shared objects: finding files
 * by Windows path, reference counts, export lookup, error codes and the system libraries. The
 * second half covers qvp::CModuleFile, which separates opening a file from loading it, and proves
 * that what gets loaded is what was opened, even if the path leads elsewhere by then. Two small
 * test modules make this visible: QvTestMod has exports and a version resource, QvPlain has no
 * version resource. Since the loader keeps its state for the whole process, each load here is
 * paired with a free, except where a module is pinned.
 */
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using AddFn = int (*)(int, int);
using CallsFn = int (*)();

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { MapTestDrive(); }
};

TEST_F(LoaderTest, LoadsByWindowsPathWithDllNameAndAnyCase) {
  // The request differs from the file in case and extension; the name reported further down is
  // that of the file itself, QvTestMod.so, put back into Windows form.
  HMODULE module = LoadLibraryExW(TEXT("T:\\qvtestmod.DLL"), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr) << GetLastError();
  auto add = reinterpret_cast<AddFn>(GetProcAddress(module, "QvTestAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);

  WCHAR name[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
  EXPECT_EQ(std::basic_string<WCHAR>(name, length), TEXT("T:\\QvTestMod.so"));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoaderTest, GetProcAddressFindsOnlyTheModulesOwnExportsByName) {
  HMODULE module = LoadLibraryW(TEXT("T:\\QvTestMod.dll"));
  ASSERT_NE(module, nullptr);
  // The last case passes the number 1 where a name is expected, the Windows way to ask for an
  // ordinal. It must be recognised as a number and not be read as a pointer to text.
  struct Case {
    LPCSTR name;
    bool found;
  } cases[] = {{"QvTestCalls", true},
               {"NoSuchExport", false},
               {"GetLastError", false},  // the platform layer's, which the module imports
               {reinterpret_cast<LPCSTR>(1), false}};
  for (const Case& c : cases) {
    // Cleared before each lookup, so an error left by the previous case cannot satisfy the check.
    SetLastError(0);
    FARPROC proc = GetProcAddress(module, c.name);
    EXPECT_EQ(proc != nullptr, c.found);
    if (!c.found) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
  }
  FreeLibrary(module);
}

TEST_F(LoaderTest, LoadingTwiceGivesOneHandleThatUnloadsAtTheLastFree) {
  HMODULE first = LoadLibraryW(TEXT("T:\\QvTestMod.dll"));
  HMODULE second = LoadLibraryExW(TEXT("t:\\QVTESTMOD.dll"), nullptr, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  auto add = reinterpret_cast<AddFn>(GetProcAddress(first, "QvTestAdd"));
  // The one call made in this load: the module counts it, and the count read next is 1. The same
  // question after the reload gives 0, which shows that the data of the module really went away.
  add(1, 1);
  EXPECT_EQ(reinterpret_cast<CallsFn>(GetProcAddress(first, "QvTestCalls"))(), 1);

  // Two loads gave one handle with two references, so the first free must leave the module in
  // place and the second one removes it.
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(GetModuleHandleW(TEXT("QvTestMod.dll")), first);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(GetModuleHandleW(TEXT("QvTestMod.dll")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  HMODULE again = LoadLibraryW(TEXT("T:\\QvTestMod.dll"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(reinterpret_cast<CallsFn>(GetProcAddress(again, "QvTestCalls"))(), 0) << "state survived the unload";
  FreeLibrary(again);
}

TEST_F(LoaderTest, FailuresGiveTheWindowsErrors) {
  std::string junk = TestModulePath("Junk.so");
  // Created as Junk.so and requested as Junk.dll, so the file is found and then refused for its
  // content. That separates ERROR_BAD_EXE_FORMAT from ERROR_MOD_NOT_FOUND, which the missing files
  // give.
  FILE* f = fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a module", f);
  fclose(f);
  struct Case {
    LPCWSTR name;
    DWORD error;
  } cases[] = {{TEXT("T:\\Missing.dll"), ERROR_MOD_NOT_FOUND},
               {TEXT("NoSuchModuleAnywhere.dll"), ERROR_MOD_NOT_FOUND},
               {TEXT("Q:\\unmapped\\drive.dll"), ERROR_MOD_NOT_FOUND},
               {TEXT("T:\\Junk.dll"), ERROR_BAD_EXE_FORMAT},
               {TEXT(""), ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.name), nullptr) << Narrow(c.name);
    EXPECT_EQ(GetLastError(), c.error) << Narrow(c.name);
  }
  // No module has this handle, and the call has to answer with an error rather than follow the
  // pointer.
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1000)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  remove(junk.c_str());
}

TEST_F(LoaderTest, GetModuleHandleExFromAddressCountsReferencesUnlessAskedNotTo) {
  HMODULE module = LoadLibraryW(TEXT("T:\\QvTestMod.dll"));
  ASSERT_NE(module, nullptr);
  // With the FROM_ADDRESS flag the name parameter carries an address inside a module, hence the
  // cast of a function to a string pointer.
  auto add = reinterpret_cast<LPCWSTR>(GetProcAddress(module, "QvTestAdd"));

  HMODULE found = nullptr;
  // References so far: the load makes 1, this call leaves it at 1, the next one without the flag
  // makes 2. Two frees are therefore needed, and the module is still found between them.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 add, &found));
  EXPECT_EQ(found, module);
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, add, &found));  // one more reference
  EXPECT_EQ(found, module);

  FreeLibrary(module);
  EXPECT_EQ(GetModuleHandleW(TEXT("QvTestMod")), module) << "the reference from the address keeps it";
  FreeLibrary(module);
  EXPECT_EQ(GetModuleHandleW(TEXT("QvTestMod")), nullptr);
}

TEST_F(LoaderTest, GetModuleHandleExRejectsBadArgumentsAndForeignAddresses) {
  // Starts out non-null, so the null seen after the failure was written by the call.
  HMODULE found = reinterpret_cast<HMODULE>(1);
  // An address that is valid but lies in no module.
  void* heap = malloc(16);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(heap), &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(found, nullptr);
  free(heap);
  // Pinning changes the reference count for good, which contradicts the request to leave it
  // unchanged, so the pair is refused.
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr,
                                  &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Code of this executable leads to the executable's handle.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&MapTestDrive), &found));
  EXPECT_EQ(found, GetModuleHandleW(nullptr));
}

TEST_F(LoaderTest, PinnedModuleStaysLoadedAfterItsLastFree) {
  // A file of its own, because a pinned module remains for the rest of the process and would upset
  // the tests that expect QvTestMod to unload.
  HMODULE module = LoadLibraryW(TEXT("T:\\QvPinned.dll"));
  ASSERT_NE(module, nullptr);
  HMODULE pinned = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 reinterpret_cast<LPCWSTR>(GetProcAddress(module, "QvTestAdd")), &pinned));
  EXPECT_EQ(pinned, module);
  EXPECT_TRUE(FreeLibrary(module));
  // One free more than there were loads; it succeeds as well, and the module can still be found.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(TEXT("QvPinned.dll")), module);
}

TEST_F(LoaderTest, ModuleFileNameOfTheExecutableAndItsTruncation) {
  WCHAR buffer[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::basic_string<WCHAR> path(buffer, length);
  // 21 is the length of the expected ending: one backslash and the 20 characters of the program
  // name.
  EXPECT_EQ(path.substr(path.size() - 21), TEXT("\\test_platform_loader"));

  // Room for five characters and the terminator. The call reports the buffer size, 6, and the text
  // still ends in a NUL, which the string construction below depends on.
  WCHAR small[6];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 6), 6u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::basic_string<WCHAR>(small), path.substr(0, 5));

  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1000), buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(LoaderTest, SystemLibrariesComeFromTheSystemFolder) {
  WCHAR folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::basic_string<WCHAR>(folder, length), TEXT("C:\\bin\\system"));
  // On success the length leaves out the terminator, while for a short buffer the answer includes
  // it: 13 for C:\bin\system, so 14 here.
  EXPECT_EQ(GetSystemDirectoryW(folder, 3), length + 1) << "a short buffer asks for the size";

  // GetModuleHandleW adds no reference, so ntdll is not freed at the end, unlike kernel32, which
  // is loaded below.
  HMODULE ntdll = GetModuleHandleW(TEXT("ntdll"));
  ASSERT_NE(ntdll, nullptr) << "ntdll is mapped into every process";
  auto rtlGetVersion = reinterpret_cast<PFN_RtlGetVersion>(GetProcAddress(ntdll, "RtlGetVersion"));
  ASSERT_NE(rtlGetVersion, nullptr);
  RTL_OSVERSIONINFOEXW info{};
  // Has to be set before the call, since it tells the function whether it got the short or the
  // extended structure; wProductType exists in the extended one alone.
  info.dwOSVersionInfoSize = sizeof(info);
  EXPECT_EQ(rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);

  std::basic_string<WCHAR> kernel32 = std::basic_string<WCHAR>(folder, length) + TEXT("\\kernel32.dll");
  HMODULE module = LoadLibraryExW(kernel32.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  // The function is fetched by name from the loaded library and must know the same modules as the
  // one linked in: asked about code of this program, it gives the handle of the executable.
  auto getHandleEx = reinterpret_cast<decltype(&GetModuleHandleExW)>(GetProcAddress(module, "GetModuleHandleExW"));
  ASSERT_NE(getHandleEx, nullptr);
  HMODULE self = nullptr;
  EXPECT_TRUE(getHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&MapTestDrive), &self));
  EXPECT_EQ(self, GetModuleHandleW(nullptr));
  FreeLibrary(module);
}

TEST_F(LoaderTest, ProcessStatusLibraryListsTheModules) {
  HMODULE psapi = LoadLibraryW(TEXT("PSAPI.DLL"));
  ASSERT_NE(psapi, nullptr);
  auto enumModules = reinterpret_cast<PFN_EnumProcessModules>(GetProcAddress(psapi, "EnumProcessModules"));
  auto info = reinterpret_cast<PFN_GetModuleInformation>(GetProcAddress(psapi, "GetModuleInformation"));
  auto baseName = reinterpret_cast<PFN_GetModuleBaseNameW>(GetProcAddress(psapi, "GetModuleBaseNameW"));
  ASSERT_TRUE(enumModules && info && baseName);
  HMODULE module = LoadLibraryW(TEXT("T:\\QvTestMod.dll"));
  ASSERT_NE(module, nullptr);
  const HANDLE self = GetCurrentProcess();

  DWORD needed = 0;
  // The first call, with no room at all, just asks for the size in bytes; divided by the size of a
  // handle it gives the number of modules for the second call. The executable comes first in the
  // list.
  ASSERT_TRUE(enumModules(self, nullptr, 0, &needed));
  std::vector<HMODULE> modules(needed / sizeof(HMODULE));
  ASSERT_TRUE(enumModules(self, modules.data(), needed, &needed));
  EXPECT_EQ(modules.front(), GetModuleHandleW(nullptr));
  EXPECT_NE(std::find(modules.begin(), modules.end(), module), modules.end());

  MODULEINFO mi{};
  ASSERT_TRUE(info(self, module, &mi, sizeof(mi)));
  auto add = reinterpret_cast<const BYTE*>(GetProcAddress(module, "QvTestAdd"));
  // The exported function has to lie in the half-open range from the base up to, but not
  // including, base plus image size.
  EXPECT_TRUE(add >= static_cast<BYTE*>(mi.lpBaseOfDll) && add < static_cast<BYTE*>(mi.lpBaseOfDll) + mi.SizeOfImage);
  WCHAR name[MAX_PATH];
  DWORD length = baseName(self, module, name, MAX_PATH);
  EXPECT_EQ(std::basic_string<WCHAR>(name, length), TEXT("QvTestMod.so"));
  // Refused because the first argument is not the handle of this process.
  EXPECT_FALSE(info(reinterpret_cast<HANDLE>(0x1234), module, &mi, sizeof(mi)));
  FreeLibrary(module);
  FreeLibrary(psapi);
}

}  // namespace

namespace {

// Makes a separate file that a test can overwrite, rename or delete without touching the built
// module. The paths stand in single quotes in the shell command, so they must not contain one.
std::string CopyFile(const std::string& from, const std::string& to) {
  std::string command = "cp '" + from + "' '" + to + "'";
  EXPECT_EQ(system(command.c_str()), 0);
  return to;
}

// Everything a descriptor reads from its start, and then it is closed.
std::string BytesOf(int fd) {
  EXPECT_GE(fd, 0);
  std::string bytes;
  char buffer[65536];
  // Reads at explicit offsets, the number of bytes collected so far, so neither the current
  // position of the descriptor matters nor is it moved. End of file and a read error both end the
  // loop.
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;)
    bytes.append(buffer, static_cast<size_t>(n));
  // Takes over the descriptor: callers pass a fresh one and must not use or close it again.
  close(fd);
  return bytes;
}

std::string BytesOf(const std::string& path) { return BytesOf(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// A module file opened for a check is the one loaded, whatever is renamed into its place or
// written into it after; the module keeps the path it was opened by, and only this thread reads
// the opened file's bytes by it.
TEST_F(LoaderTest, AModuleFileLoadsTheFileItOpened) {
  // An array and not a pointer to a literal, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/qvmodfile-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string target = CopyFile(TestModulePath("QvTestMod.so"), folder + "/Swapped.so");
  const std::string plain = CopyFile(TestModulePath("QvPlain.so"), folder + "/plain.so");
  // Kept from before the swap as the reference for what CModuleFile must go on delivering.
  const std::string opened = BytesOf(target);
  const std::basic_string<WCHAR> named = Wide(folder + "/swapped.DLL");  // the loader's rule: ".so", any case

  qvp::CModuleFile file;
  ASSERT_TRUE(file.Open(named.c_str()));
  // The request said swapped.DLL; the path found is the real one, Swapped.so.
  EXPECT_EQ(file.GetPath(), target);
  EXPECT_EQ(qvp::ResolveModuleFilePath(named.c_str()), target);
  // The opened file itself is written over in place, and then another is renamed over its path.
  const std::string other = BytesOf(plain);
  {
    // O_TRUNC rewrites the very file that was opened, so holding its descriptor is not enough to
    // keep the old bytes. The rename after it puts yet another file at the path.
    const int writer = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(write(writer, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    close(writer);
  }
  ASSERT_EQ(rename(plain.c_str(), target.c_str()), 0);
  // On the thread that opened the file the path still gives the old bytes. Comparing inside
  // EXPECT_TRUE keeps a mismatch from printing two whole binaries.
  EXPECT_TRUE(BytesOf(qvp::OpenModuleFileForReading(target)) == opened);
  std::string elsewhere;
  // A different thread asks for the same path and gets what is there now. Joining at once makes
  // `elsewhere` ready to be read.
  std::thread([&] { elsewhere = BytesOf(qvp::OpenModuleFileForReading(target)); }).join();
  EXPECT_TRUE(elsewhere == other);

  HMODULE module = file.Load();
  ASSERT_NE(module, nullptr) << GetLastError();
  // Loading uses up the opened file, so the object is free for another Open, as the last lines of
  // the test do.
  EXPECT_FALSE(file.IsOpen());
  // The opened file carries a version resource; the one now at the path carries none.
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  auto add = reinterpret_cast<AddFn>(GetProcAddress(module, "QvTestAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(4, 5), 9);
  WCHAR name[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
  // The module reports the path it was opened by, although another file has taken that place.
  EXPECT_EQ(std::basic_string<WCHAR>(name, length), qvp::UnmapPath(target));
  HMODULE again = nullptr;
  // This lookup adds a reference, which the free below gives back; the one from Load stays until
  // the end.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(add), &again));
  EXPECT_EQ(again, module);
  EXPECT_TRUE(FreeLibrary(again));

  // A load by path goes to the file there now, and must not be answered with the module already
  // loaded from the same path.
  HMODULE now = LoadLibraryExW(named.c_str(), nullptr, 0);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, module);
  EXPECT_EQ(FindResourceW(now, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  EXPECT_TRUE(FreeLibrary(now));
  EXPECT_TRUE(FreeLibrary(module));

  EXPECT_FALSE(file.Open(Wide(folder + "/missing.dll").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  std::string command = "rm -rf '" + folder + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

// A file mapped already is that module again; a descriptor number that once named it never makes
// another file load as it.
TEST_F(LoaderTest, ModuleFilesOfOneAndOfAnotherFileStayApart) {
  char pattern[] = "/tmp/qvmodfile-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::basic_string<WCHAR> first = Wide(CopyFile(TestModulePath("QvTestMod.so"), folder + "/first.so"));
  const std::basic_string<WCHAR> second = Wide(CopyFile(TestModulePath("QvPlain.so"), folder + "/second.so"));
  HMODULE modules[3] = {};
  const std::basic_string<WCHAR>* paths[3] = {&first, &first, &second};
  for (int i = 0; i < 3; ++i) {
    // Lives for one round, so its descriptor is closed before the next file is opened and the same
    // number can come back for another file. Module identity must therefore not rest on that
    // number.
    qvp::CModuleFile file;
    ASSERT_TRUE(file.Open(paths[i]->c_str()));
    modules[i] = file.Load();
    ASSERT_NE(modules[i], nullptr) << i;
  }
  // Rounds 0 and 1 open the same file and share a module, with one reference each. That is why the
  // loop at the end may free all three entries, the shared one twice.
  EXPECT_EQ(modules[1], modules[0]);
  EXPECT_NE(modules[2], modules[0]);
  // Loaded from a copy, it is still the module of its file: by path, by name and in the list.
  HMODULE byPath = LoadLibraryExW(first.c_str(), nullptr, 0);
  EXPECT_EQ(byPath, modules[0]);
  EXPECT_TRUE(FreeLibrary(byPath));
  EXPECT_EQ(GetModuleHandleW(TEXT("FIRST.dll")), modules[0]);
  bool listed = false;
  for (const qvp::ModuleEntry& entry : qvp::GetLoadedModules())
    listed = listed || (entry.module == modules[0] && entry.path == qvp::UnmapPath(Narrow(first)));
  EXPECT_TRUE(listed);
  // Goes from a function address back to the path in the file system, not to the Windows form that
  // the module list uses.
  EXPECT_EQ(qvp::ModuleFilePathFromAddress(reinterpret_cast<const void*>(GetProcAddress(modules[0], "QvTestAdd"))),
            Narrow(first));
  EXPECT_NE(FindResourceW(modules[0], MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  EXPECT_EQ(FindResourceW(modules[2], MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  for (HMODULE module : modules) EXPECT_TRUE(FreeLibrary(module));
  std::string command = "rm -rf '" + folder + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

// A file deleted while its module stays loaded gives its number to the next file made: that file
// is another module (here one without the first one's version resource), never the loaded one.
TEST_F(LoaderTest, AFileMadeAfterALoadedModulesFileWasDeletedIsAnotherModule) {
  char pattern[] = "/tmp/qvmodfile-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // Keeps the modules of all rounds loaded until the end, so each new file has to be told apart
  // from those before it as well.
  std::vector<HMODULE> loaded;
  for (int round = 0; round < 3; ++round) {
    const std::string first =
        CopyFile(TestModulePath("QvTestMod.so"), folder + "/first" + std::to_string(round) + ".so");
    qvp::CModuleFile file;
    ASSERT_TRUE(file.Open(Wide(first).c_str()));
    HMODULE module = file.Load();
    ASSERT_NE(module, nullptr) << GetLastError();
    loaded.push_back(module);
    // Deleted while its module is loaded, and the next file is made right after, which gives the
    // file system the chance to hand out the same file number. Three rounds make such a reuse more
    // likely to happen.
    ASSERT_EQ(unlink(first.c_str()), 0);
    const std::string next = CopyFile(TestModulePath("QvPlain.so"), folder + "/next" + std::to_string(round) + ".so");
    qvp::CModuleFile other;
    ASSERT_TRUE(other.Open(Wide(next).c_str()));
    HMODULE made = other.Load();
    ASSERT_NE(made, nullptr) << GetLastError();
    loaded.push_back(made);
    EXPECT_NE(made, module) << round;
    // The missing resource shows that the content is that of QvPlain; a handle that is merely
    // different would not prove it.
    EXPECT_EQ(FindResourceW(made, MAKEINTRESOURCEW(1), RT_VERSION), nullptr) << round;
    WCHAR name[MAX_PATH];
    DWORD length = GetModuleFileNameW(made, name, MAX_PATH);
    // The name must be that of the new file, not one kept from the deleted file.
    EXPECT_EQ(std::basic_string<WCHAR>(name, length), qvp::UnmapPath(next)) << round;
  }
  for (HMODULE module : loaded) EXPECT_TRUE(FreeLibrary(module));
  std::string command = "rm -rf '" + folder + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
