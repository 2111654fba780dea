// Module loaders: plain and signature-checked loading of modules, and the sibling modules of the
// install folder.
#include <tomcrypt.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "HostingTestSupport.h"
#include "qvCreateObjectFromPath.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvModuleLoader.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

namespace {

using hosting::ModulePath;
using qv::CObjectPtr;
using qv::Result;

uint32_t TagOf(qv::CModuleLoader& loader) {
  CObjectPtr<fixture::IFixture> object;
  EXPECT_EQ(loader.CreateObject(fixture::CLSID_Fixture, fixture::IID_IFixture, object.ReceiveVoid()), Result::Ok);
  return object ? object->GetTag() : 0;
}

class ModuleLoader : public hosting::CInstallFixture {};

}  // namespace

TEST_F(ModuleLoader, LoadsOneModuleAndCreatesItsObjects) {
  qv::CModuleLoader loader;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(loader.CreateObject(fixture::CLSID_Fixture, fixture::IID_IFixture, &out), Result::InvalidArgument);
  EXPECT_EQ(loader.Load(nullptr), Result::InvalidArgument);
  EXPECT_EQ(loader.Load(ModulePath("qvMissing").c_str()), Result::ModuleNotFound);

  ASSERT_EQ(loader.Load(ModulePath("qvFixtureA").c_str()), Result::Ok);
  EXPECT_EQ(TagOf(loader), 1u);
  // A loader holding a complete module keeps it, whatever path it is given next.
  EXPECT_EQ(loader.Load(ModulePath("qvFixtureB").c_str()), Result::Ok);
  EXPECT_EQ(TagOf(loader), 1u);
  EXPECT_FALSE(hosting::IsLoaded(ModulePath("qvFixtureB")));

  // The module's own GetFactory result passes through.
  EXPECT_EQ(loader.CreateObject(fixture::IID_IFixture, fixture::IID_IFixture, &out), Result::InvalidArgument);
  EXPECT_EQ(out, nullptr);
  // The factory's refusal of an interface, too.
  EXPECT_EQ(loader.CreateObject(fixture::CLSID_Fixture, qv::IID_IObjectFactory, &out), Result::NoInterface);
}

TEST_F(ModuleLoader, AModuleWithoutGetObjectCountIsRefusedAndUnloaded) {
  qv::WString path = ModulePath("qvFixtureNoCount");
  {
    qv::CModuleLoader loader;
    EXPECT_EQ(loader.Load(path.c_str()), Result::ExportNotFound);
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_FALSE(hosting::IsLoaded(path));
  }
  qv::CDllLifetimeMgrLocal manager;
  void* out = nullptr;
  EXPECT_EQ(manager.CreateInstanceFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, false, false,
                                           nullptr, &out),
            Result::ExportNotFound);
  EXPECT_FALSE(hosting::IsLoaded(path));
}

TEST_F(ModuleLoader, TrustedLoaderLoadsOnlyWhatTheVerifierTrusts) {
  struct Case {
    const char* name;
    bool verifier;
    uint32_t ready;
    uint32_t verify;
    Result expected;
  } cases[] = {
      {"no verifier", false, 0, 0, Result::ModuleNotTrusted},
      {"not ready", true, 0, qv::TRUST_TRUSTED, Result::ModuleNotTrusted},
      {"ready answers 3", true, qv::TRUST_NOT_TRUSTED, qv::TRUST_TRUSTED, Result::ModuleNotTrusted},
      {"trusted", true, qv::TRUST_TRUSTED, qv::TRUST_TRUSTED, Result::Ok},
      {"not trusted", true, qv::TRUST_TRUSTED, qv::TRUST_NOT_TRUSTED, Result::ModuleNotTrusted},
      {"answer 0", true, qv::TRUST_TRUSTED, 0, Result::ModuleNotTrusted},
      {"answer 2", true, qv::TRUST_TRUSTED, 2, Result::ModuleNotTrusted},
      {"answer 4", true, qv::TRUST_TRUSTED, 4, Result::ModuleNotTrusted},
  };
  qv::WString path = ModulePath("qvFixtureB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.verifier) {
      UseFakeVerifier(c.ready, c.verify);
    } else {
      SetInstallDir(m_folder + "/empty");
    }
    qv::CTrustedModuleLoader loader;
    EXPECT_EQ(loader.Load(path.c_str()), c.expected);
    EXPECT_EQ(hosting::IsLoaded(path), c.expected == Result::Ok);
    if (c.expected == Result::Ok) {
      EXPECT_EQ(TagOf(loader), 2u);
      EXPECT_EQ(LastVerifierOption(), 1);  // the trusted loader asks for its option once it is ready
    }
    // A missing file is reported as missing, verifier or not.
    qv::CTrustedModuleLoader other;
    EXPECT_EQ(other.Load(ModulePath("qvMissing").c_str()), Result::ModuleNotFound);
  }
}

TEST_F(ModuleLoader, ASharedModuleIsCheckedOnceForAllThreadsAndARefusedOneOnEveryCall) {
  qv::WString path = ModulePath("qvFixtureC");
  auto load = [&](qv::CTrustedModuleLoader& loader) { return loader.Load(path.c_str()); };
  qv::CSharedTrustedModule shared;
  UseFakeVerifier(qv::TRUST_TRUSTED, qv::TRUST_NOT_TRUSTED);
  const uint32_t before = VerifyCount();
  for (int i = 0; i < 2; ++i) {
    CObjectPtr<fixture::IFixture> object;
    EXPECT_EQ(shared.CreateObject(load, fixture::CLSID_Fixture, fixture::IID_IFixture, object.ReceiveVoid()),
              Result::ModuleNotTrusted);
    EXPECT_FALSE(object);
  }
  EXPECT_EQ(VerifyCount() - before, 2u);
  EXPECT_FALSE(hosting::IsLoaded(path));

  UseFakeVerifier(qv::TRUST_TRUSTED, qv::TRUST_TRUSTED);
  constexpr int THREADS = 8;
  constexpr int CALLS = 4;
  std::vector<CObjectPtr<fixture::IFixture>> objects(THREADS * CALLS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < CALLS; ++c) {
        CObjectPtr<fixture::IFixture>& object = objects[t * CALLS + c];
        if (shared.CreateObject(load, fixture::CLSID_Fixture, fixture::IID_IFixture, object.ReceiveVoid()) !=
                Result::Ok ||
            !object || object->GetTag() != 8)
          ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(VerifyCount() - before, 3u);
  // Each call had an object of its own.
  std::set<fixture::IFixture*> distinct;
  for (const auto& object : objects) distinct.insert(object.Get());
  EXPECT_EQ(distinct.size(), objects.size());

  objects.clear();
  shared.Free();
  EXPECT_FALSE(hosting::IsLoaded(path));
  CObjectPtr<fixture::IFixture> again;
  EXPECT_EQ(shared.CreateObject(load, fixture::CLSID_Fixture, fixture::IID_IFixture, again.ReceiveVoid()), Result::Ok);
  EXPECT_EQ(VerifyCount() - before, 4u);
}

TEST_F(ModuleLoader, SiblingLibrariesComeFromTheInstallFolder) {
  qv::CModuleLoader unexpanded;
  EXPECT_EQ(unexpanded.LoadTrustLibrary(), Result::ModuleNotFound);  // no QVROOTX64 in the map

  UseFakeVerifier(qv::TRUST_TRUSTED, qv::TRUST_TRUSTED);
  qv::CModuleLoader verifier;
  EXPECT_EQ(verifier.LoadTrustLibrary(), Result::Ok);
  EXPECT_EQ(verifier.GetModule(), m_verifier);
  qv::CModuleLoader settings;
  EXPECT_EQ(settings.LoadSettingsLibrary(), Result::ModuleNotFound);

  // An install folder longer than MAX_PATH is copied into a larger buffer on the direct road.
  std::string deep = m_folder;
  while (deep.size() <= 300) deep += "/install-folder-of-some-length";
  std::filesystem::create_directories(deep);
  hosting::LinkModule(hosting::FakeVerifierFolder() + "/qvVrTrst" QV_MODULE_SUFFIX,
                      deep + "/qvVrTrst" QV_MODULE_SUFFIX);
  SetInstallDir(deep);
  qv::CModuleLoader longFolder;
  EXPECT_EQ(longFolder.LoadTrustLibrary(), Result::Ok);
  EXPECT_EQ(longFolder.GetModule(), m_verifier);
  CObjectPtr<qv::ISettingsManager> manager;
  EXPECT_EQ(qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), manager.Receive()), Result::ModuleNotFound);

  // On the host road a module path of MAX_PATH or more is refused before anything is loaded.
  std::string medium = m_folder + "/" + std::string(254 - m_folder.size(), 'm');
  std::filesystem::create_directories(medium);
  hosting::LinkModule(std::string(QV_BIN_DIR) + "/qvSet" QV_MODULE_SUFFIX, medium + "/qvSet" QV_MODULE_SUFFIX);
  SetInstallDir(medium);
  EXPECT_EQ(qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), manager.Receive()), Result::ModuleNotTrusted);
  EXPECT_FALSE(hosting::IsLoaded(hosting::Wide(medium + "/qvSet" QV_MODULE_SUFFIX)));
}

TEST_F(ModuleLoader, CreateObjectFromPathNeedsAHostAndAlwaysAsksForTheCheck) {
  qv::WString path = ModulePath("qvFixtureA");
  void* sentinel = reinterpret_cast<void*>(0x10);
  void* out = sentinel;
  EXPECT_EQ(qv::CreateObjectFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, 0, nullptr, &out),
            Result::InvalidArgument);
  EXPECT_EQ(out, sentinel);
  out = nullptr;

  qv::IModuleLifetimeMgr* host = qv::GetModuleLifetimeMgr();
  ASSERT_NE(host, nullptr);
  SetInstallDir(m_folder + "/empty");  // no verifier
  EXPECT_EQ(qv::CreateObjectFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, 0, host, &out),
            Result::ModuleNotTrusted);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(hosting::IsLoaded(path));

  UseFakeVerifier(qv::TRUST_TRUSTED, qv::TRUST_TRUSTED);
  CObjectPtr<fixture::IFixture> object;
  ASSERT_EQ(qv::CreateObjectFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, 0, host,
                                     object.ReceiveVoid()),
            Result::Ok);
  EXPECT_EQ(object->GetTag(), 1u);
  EXPECT_EQ(LastVerifierOption(), 1);  // flag bit 1 reaches the verifier
}

// The real sibling modules beside the module, checked against the build's trust list.
TEST_F(ModuleLoader, RealSiblingsLoadThroughBothRoads) {
  SetInstallDir(QV_BIN_DIR);
  qv::CSettingsManagerLoader holder;
  CObjectPtr<qv::ISettingsManager> direct;
  ASSERT_EQ(holder.GetSettingsManager(direct.Receive()), Result::Ok);
  CObjectPtr<qv::ISettingsKey> key;
  ASSERT_EQ(direct->CreateKey(TEXT("Dynamic\\QEL\\Settings"), key.Receive()), Result::Ok);
  ASSERT_EQ(key->SetDWORD(TEXT("Probe"), 7), Result::Ok);
  ASSERT_EQ(direct->CommitKey(key), Result::Ok);

  CObjectPtr<qv::ISettingsManager> hosted;
  ASSERT_EQ(qv::CreateSettingsManager(hosted.Receive()), Result::Ok);
  CObjectPtr<qv::ISettingsKey> read;
  ASSERT_EQ(hosted->OpenKeyForRead(TEXT("Dynamic\\QEL\\Settings"), read.Receive()), Result::Ok);
  uint32_t value = 0;
  EXPECT_EQ(read->GetDWORD(TEXT("Probe"), &value), Result::Ok);
  EXPECT_EQ(value, 7u);

  // A module the trust list does not name is refused by the real verifier.
  qv::CTrustedModuleLoader loader;
  EXPECT_EQ(loader.Load(ModulePath("qvFixtureB").c_str()), Result::ModuleNotTrusted);
  EXPECT_FALSE(hosting::IsLoaded(ModulePath("qvFixtureB")));
}

namespace {

std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  hash_state state;
  sha256_init(&state);
  sha256_process(&state, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  unsigned char digest[32];
  sha256_done(&state, digest);
  std::string text;
  for (unsigned char b : digest) {
    text += "0123456789abcdef"[b >> 4];
    text += "0123456789abcdef"[b & 0xF];
  }
  return text;
}

// An install folder of its own with the real verifier, as the product's loaders need it.
std::string MakeCheckedInstall(const std::string& install) {
  namespace fs = std::filesystem;
  fs::create_directories(install);
  fs::permissions(install, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(std::string(QV_BIN_DIR) + "/qvVrTrst" QV_MODULE_SUFFIX, install + "/qvVrTrst" QV_MODULE_SUFFIX);
  return install;
}

// A trust list that holds `digest` under each of the names.
void WriteTrustList(const std::string& install, const std::string& digest, const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  {
    std::ofstream list(install + "/trust.lst", std::ios::trunc);
    for (const std::string& name : names) list << digest << "  " << name << "\n";
  }
  fs::permissions(install + "/trust.lst",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A checked load of `path` by one of the two roads (the trusted loader for an even attempt, the
// DLL lifetime manager for an odd one): the listed fixture (tag 1) or a refusal; true when loaded.
bool LoadsTheListedOrRefuses(int attempt, const qv::WString& path, qv::CDllLifetimeMgrLocal& manager) {
  uint32_t tag = 0;
  Result result = Result::Fail;
  if (attempt % 2 == 0) {
    qv::CTrustedModuleLoader loader;
    result = loader.Load(path.c_str());
    if (result == Result::Ok) tag = TagOf(loader);
  } else {
    CObjectPtr<fixture::IFixture> object;
    result = manager.CreateInstanceFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, true, true,
                                            nullptr, object.ReceiveVoid());
    if (result == Result::Ok) tag = object->GetTag();
  }
  if (result != Result::Ok) {
    EXPECT_EQ(result, Result::ModuleNotTrusted) << "attempt " << attempt;
    return false;
  }
  EXPECT_EQ(tag, 1u) << "attempt " << attempt << " loaded the unlisted module";
  return true;
}

}  // namespace

// While a second thread keeps renaming an unlisted module and a listed one over the path being
// loaded, the trusted loader loads the listed code or refuses: never the unlisted code, whichever
// file the path leads to when.
TEST_F(ModuleLoader, AModuleSwappedWhileItLoadsIsNeverLoadedUnchecked) {
  namespace fs = std::filesystem;
  const std::string install = MakeCheckedInstall(m_folder + "/swapped");
  const std::string listed = install + "/listed.bin";
  const std::string unlisted = install + "/unlisted.bin";
  fs::copy_file(std::string(QV_HOSTING_MODULES) + "/qvFixtureA" QV_MODULE_SUFFIX, listed);    // tag 1
  fs::copy_file(std::string(QV_HOSTING_MODULES) + "/qvFixtureB" QV_MODULE_SUFFIX, unlisted);  // tag 2
  constexpr int ATTEMPTS = 40;
  auto target = [&](int i) { return install + "/qvSwap" + std::to_string(i) + QV_MODULE_SUFFIX; };
  std::vector<std::string> names;
  for (int i = 0; i < ATTEMPTS; ++i) names.push_back("qvSwap" + std::to_string(i) + QV_MODULE_SUFFIX);
  WriteTrustList(install, Sha256OfFile(listed), names);
  SetInstallDir(install);

  std::atomic<int> current{-1};  // the attempt whose path is swapped; none yet
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    const std::string temporary = install + "/swap.tmp";
    for (uint64_t n = 0; !stop.load(); ++n) {
      if (current.load() < 0) {
        std::this_thread::yield();
        continue;
      }
      std::error_code ignored;
      fs::remove(temporary, ignored);
      fs::create_hard_link(n % 2 == 0 ? unlisted : listed, temporary, ignored);
      fs::rename(temporary, target(current.load()), ignored);
      swaps.fetch_add(1);
    }
  });
  // Both roads of a checked load: the trusted loader and the DLL lifetime manager.
  qv::CDllLifetimeMgrLocal manager;
  int loaded = 0;
  for (int i = 0; i < ATTEMPTS; ++i) {
    fs::create_hard_link(listed, target(i));
    current.store(i);
    if (LoadsTheListedOrRefuses(i, hosting::Wide(target(i)), manager)) ++loaded;
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(swaps.load(), uint64_t(ATTEMPTS));
  // Left alone, the listed file loads.
  fs::rename(listed, target(0));
  qv::CTrustedModuleLoader calm;
  EXPECT_EQ(calm.Load(hosting::Wide(target(0)).c_str()), Result::Ok);
  EXPECT_EQ(TagOf(calm), 1u);
  RecordProperty("loaded", loaded);
}

// While a second thread keeps writing an unlisted module's bytes and a listed module's bytes over
// the very file being loaded, the trusted loader loads the listed code or refuses: the bytes it
// checked are the bytes it loads.
TEST_F(ModuleLoader, AModuleRewrittenInPlaceWhileItLoadsIsNeverLoadedUnchecked) {
  namespace fs = std::filesystem;
  const std::string install = MakeCheckedInstall(m_folder + "/rewritten");
  auto bytesOf = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string listed = bytesOf(std::string(QV_HOSTING_MODULES) + "/qvFixtureA" QV_MODULE_SUFFIX);    // tag 1
  const std::string unlisted = bytesOf(std::string(QV_HOSTING_MODULES) + "/qvFixtureB" QV_MODULE_SUFFIX);  // tag 2
  constexpr int ATTEMPTS = 60;
  auto target = [&](int i) { return install + "/qvRewrite" + std::to_string(i) + QV_MODULE_SUFFIX; };
  // Windows refuses to write a file that a loader holds open or mapped: such a write fails.
  auto put = [](const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);  // the same file, written over
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    std::error_code refused;
    fs::resize_file(path, bytes.size(), refused);
  };
  std::vector<std::string> names;
  for (int i = 0; i < ATTEMPTS; ++i) names.push_back("qvRewrite" + std::to_string(i) + QV_MODULE_SUFFIX);
  WriteTrustList(install, Sha256OfFile(std::string(QV_HOSTING_MODULES) + "/qvFixtureA" QV_MODULE_SUFFIX), names);
  SetInstallDir(install);

  std::atomic<int> current{-1};  // the attempt whose file is written over; none yet
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::thread writer([&] {
    for (uint64_t n = 0; !stop.load(); ++n) {
      const int i = current.load();
      if (i < 0) {
        std::this_thread::yield();
        continue;
      }
      put(target(i), n % 2 == 0 ? unlisted : listed);
      writes.fetch_add(1);
    }
  });
  qv::CDllLifetimeMgrLocal manager;
  int loaded = 0;
  for (int i = 0; i < ATTEMPTS; ++i) {
    std::ofstream(target(i), std::ios::binary) << listed;
    fs::permissions(target(i),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    current.store(i);
    if (LoadsTheListedOrRefuses(i, hosting::Wide(target(i)), manager)) ++loaded;
    current.store(-1);
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(writes.load(), uint64_t(ATTEMPTS));
  // Left alone, the listed bytes load.
  put(target(0), listed);
  qv::CTrustedModuleLoader calm;
  EXPECT_EQ(calm.Load(hosting::Wide(target(0)).c_str()), Result::Ok);
  EXPECT_EQ(TagOf(calm), 1u);
  RecordProperty("loaded", loaded);
}
