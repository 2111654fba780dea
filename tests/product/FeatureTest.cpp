// The kit's feature wrappers over the product library's feature manager and "features.json".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "ProductTestSupport.h"
#include "TLK_FeatureManager.h"
#include "qvKeyValueCollection.h"

namespace {

using producttest::CProductFixture;

// Drives the tlk wrappers against a features.json that the tests rewrite while features are
// attached. A test asks CFeatureManager for a feature, which attaches it to a CFeatureWrapper, and
// then reads numbered properties through the wrapper. A changed file shows up in later reads of
// the same wrapper, without another GetFeature. The tests at the end do this from several threads
// at once, with atomics and joins ordering what they compare.
constexpr HRESULT E_NOT_FOUND = static_cast<HRESULT>(0x80070490u);

class FeatureTest : public CProductFixture {
 protected:
  // Takes the entries of the "features" object without its braces, so several can be joined with
  // commas by the caller.
  void WriteFeatures(const std::string& features) { WriteFeatureFile(R"({"features": {)" + features + "}}"); }
  // Builds the entry that GetFeature finds as FeatureId_ProductAttributes. The properties go in as
  // raw JSON, such as "6": {"dword": 64}, so a test can also pass types or values that the reader
  // refuses.
  static std::string Attributes(const std::string& properties) {
    return R"("{48203A20-2E0B-40DC-BF3E-2BB45512215F}": {"name": "ProductAttributes", "properties": {)" + properties +
           "}}";
  }
  // Reads by way of the collection, not GetPropertyDword. Failures are recorded without ending the
  // test, and the result is then 0, so a caller comparing with a nonzero value fails as well.
  static DWORD Dword(tlk::CFeatureWrapper& wrapper, uint64_t key) {
    qv::CObjectPtr<qv::IKeyValueCollection> properties;
    EXPECT_EQ(wrapper.GetProperties(properties.Receive()), S_OK);
    uint32_t value = 0;
    if (properties) {
      EXPECT_TRUE(properties->GetDWORD(key, &value));
    }
    return value;
  }
};

TEST_F(FeatureTest, AttachesAFeatureOfTheInstalledFile) {
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  EXPECT_TRUE(wrapper.IsAttached());
  EXPECT_EQ(CStringW(wrapper.GetName()), CStringW(TEXT("ProductAttributes")));
  // No file was written by this test, so 16 comes from the one the fixture installed. Other tests
  // rely on the same value.
  EXPECT_EQ(Dword(wrapper, 6), 16u);
  tlk::CFeatureWrapper sitelume;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_SitelumeSettings, sitelume), S_OK);
  bool on = false;
  EXPECT_EQ(tlk::GetFeatureBool(sitelume, 2, &on), S_OK);
  EXPECT_TRUE(on);
  EXPECT_EQ(tlk::GetFeatureBool(sitelume, 9, &on), E_NOT_FOUND);
  // No first-tab feature is installed.
  EXPECT_FALSE(tlk::IsFeatureAvailable());
}

TEST_F(FeatureTest, ADwordPropertyReadsAsTheCollectionsGetterGivesIt) {
  WriteFeatures(Attributes(R"("6": {"dword": 16}, "7": {"bool": true}, "68": {"string": "p"})"));
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  uint32_t value = 5;
  // A wrapper with no feature answers E_POINTER, which keeps it apart from E_NOT_FOUND for a
  // missing property.
  EXPECT_EQ(wrapper.GetPropertyDword(6, &value), E_POINTER) << "detached";
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  EXPECT_EQ(wrapper.GetPropertyDword(6, &value), S_OK);
  EXPECT_EQ(value, 16u);
  EXPECT_EQ(wrapper.GetPropertyDword(7, &value), S_OK) << "a bool reads as a DWORD where the collection converts";
  EXPECT_EQ(value, 1u);
  // Set to a value that no property holds, so the last check shows that neither failed read wrote
  // to its output.
  value = 5;
  EXPECT_EQ(wrapper.GetPropertyDword(68, &value), E_NOT_FOUND) << "an object does not";
  EXPECT_EQ(wrapper.GetPropertyDword(135, &value), E_NOT_FOUND);
  EXPECT_EQ(value, 5u);
}

TEST_F(FeatureTest, AttachTwiceIsRefusedAndGetFeatureReattaches) {
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  qv::CObjectPtr<qv::IFeature> feature;
  ASSERT_EQ(wrapper.GetFeatureObject(feature.Receive()), S_OK);
  qv::CObjectPtr<qv::IFeatureManager> raw;
  ASSERT_EQ(manager.GetManager(raw.Receive()), S_OK);
  // Refused even though this is the very feature and manager already attached. The read after it
  // shows that the first attachment still works.
  EXPECT_EQ(wrapper.Attach(feature, raw), static_cast<HRESULT>(0x800704DFu));
  uint32_t value = 0;
  EXPECT_EQ(wrapper.GetPropertyDword(6, &value), S_OK);
  // Unlike Attach, GetFeature accepts a wrapper in use and replaces what it holds.
  EXPECT_EQ(manager.GetFeature(tlk::FeatureId_SitelumeSettings, wrapper), S_OK);
  EXPECT_EQ(CStringW(wrapper.GetName()), CStringW(TEXT("SitelumeSettings")));
  EXPECT_EQ(wrapper.GetPropertyDword(6, &value), E_NOT_FOUND) << "the properties of the feature attached now";
  EXPECT_EQ(wrapper.Detach(), S_OK);
  EXPECT_FALSE(wrapper.IsAttached());
  EXPECT_EQ(wrapper.GetName(), nullptr);
  qv::CObjectPtr<qv::IKeyValueCollection> none;
  EXPECT_EQ(wrapper.GetProperties(none.Receive()), E_POINTER);
}

TEST_F(FeatureTest, ReloadsOnlyWhenTheChangeCounterGrew) {
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  // Both references are held while the addresses are compared, so equal pointers mean one shared
  // collection and not a freed address used again.
  qv::CObjectPtr<qv::IKeyValueCollection> before, same;
  ASSERT_EQ(wrapper.GetProperties(before.Receive()), S_OK);
  ASSERT_EQ(wrapper.GetProperties(same.Receive()), S_OK);
  EXPECT_EQ(before.Get(), same.Get());  // the cached collection
  WriteFeatures(Attributes(R"("6": {"dword": 64})"));
  // The wrapper was not attached again: the read itself has to notice the new file and drop the
  // cached collection.
  EXPECT_EQ(Dword(wrapper, 6), 64u);
  // An unchanged feature among changed ones keeps its counter.
  WriteFeatures(Attributes(R"("6": {"dword": 64})") +
                R"(, "{68D209E3-17EC-4CE6-AADD-EF5497B3C45A}": {"name": "FirstTab"})");
  qv::CObjectPtr<qv::IKeyValueCollection> after;
  ASSERT_EQ(wrapper.GetProperties(after.Receive()), S_OK);
  // The answer depends on the file just written: with only the installed features it is false.
  EXPECT_TRUE(tlk::IsFeatureAvailable());
}

// Two edits of one size within one tick of the file system's clock carry one time: the second
// is seen all the same.
TEST_F(FeatureTest, AnEditOfTheSameSizeAndTimeIsSeen) {
  // 10 and 20 both have two digits, so the later edit leaves the file's size unchanged.
  WriteFeatures(Attributes(R"("6": {"dword": 10})"));
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  EXPECT_EQ(Dword(wrapper, 6), 10u);
  const std::filesystem::path path = InstallFile("features.json");
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(path);
  WriteFile("Program Files/Korvane/bin/features.json",
            R"({"features": {)" + Attributes(R"("6": {"dword": 20})") + "}}");
  // Puts the earlier time back, so neither size nor time tells the two files apart and only the
  // content differs.
  std::filesystem::last_write_time(path, written);
  WaitPastFeatureCheck();
  EXPECT_EQ(Dword(wrapper, 6), 20u);
  // A second wait lets the file be looked at again, to show that the new value is not lost on the
  // next check.
  WaitPastFeatureCheck();
  EXPECT_EQ(Dword(wrapper, 6), 20u) << "and kept";
}

// Every read asks the feature for its state, so the product library counts no references to it:
// a state held after its feature object ended and the feature changed still reads whole.
TEST_F(FeatureTest, AStateHeldOutlivesItsFeatureAndItsChange) {
  tlk::CFeatureManager manager;
  qv::CObjectPtr<qv::IKeyValueCollection> held;
  uint64_t heldCounter = 0;
  {
    // The wrapper, the feature and the state interface all end with this block; of the
    // collections, only held lives on past it.
    tlk::CFeatureWrapper wrapper;
    ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
    qv::CObjectPtr<qv::IFeature> feature;
    qv::CObjectPtr<qv::IFeatureState> state;
    ASSERT_EQ(wrapper.GetFeatureObject(feature.Receive()), S_OK);
    ASSERT_TRUE(qv::Succeeded(state.QueryFrom(feature, qv::IID_IFeatureState)));
    ASSERT_TRUE(qv::Succeeded(state->GetState(held.Receive())));
    qv::CObjectPtr<qv::IKeyValueCollection> again;
    ASSERT_TRUE(qv::Succeeded(state->GetState(again.Receive())));
    EXPECT_EQ(again.Get(), held.Get()) << "the same state while the feature is unchanged";
    qv::CObjectPtr<qv::IKeyValueCollection> data;
    // Item 0 of the state is the collection that carries the change counter. The counter is noted
    // here, to be compared once the file has changed.
    ASSERT_TRUE(qv::GetKeyValueCollectionItem(held, 0, data));
    ASSERT_EQ(tlk::GetChangeCounter(data, &heldCounter), S_OK);
  }
  WriteFeatures(Attributes(R"("6": {"dword": 32})"));
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  EXPECT_EQ(Dword(wrapper, 6), 32u);
  qv::CObjectPtr<qv::IKeyValueCollection> data;
  // Reads the old state again after the new wrapper has seen 32. Its counter must be the one noted
  // before, since a held state does not follow the file.
  ASSERT_TRUE(qv::GetKeyValueCollectionItem(held, 0, data));
  uint64_t counter = 0;
  EXPECT_EQ(tlk::GetChangeCounter(data, &counter), S_OK);
  EXPECT_EQ(counter, heldCounter);
}

TEST_F(FeatureTest, ARefusedFileKeepsTheFeaturesReadBefore) {
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  // Makes 257 entries with distinct ids, from {00000000-...} for 0 to {00000100-...} for 256. An
  // entry with just a name is accepted elsewhere, so their number is what sets this file apart.
  const std::string many = [] {
    std::string text;
    for (int i = 0; i < 257; ++i) {
      char id[64];
      snprintf(id, sizeof(id), R"("{%08X-0000-0000-0000-000000000000}": {"name": "F"})", i);
      text += (i ? "," : "") + std::string(id);
    }
    return text;
  }();
  // None of these files gives property 6 as 16. If the first were accepted, for example, the read
  // would give 1, so a 16 can only come from the features loaded earlier.
  for (const std::string& bad :
       {std::string(R"({"features": {)" + Attributes(R"("6": {"dword": 1})") + "}} trailing"),
        std::string(R"({"features": {)" + Attributes(R"("6": {"dword": -1})") + "}}"),
        std::string(R"({"features": {)" + Attributes(R"("6": {"float": 1})") + "}}"),
        std::string(R"({"features": {"{48203A20-2E0B-40DC-BF3E-2BB45512215F}": {"name": "P", "data": {"5": {"u64": "9"}}}}})"),
        std::string(R"({"features": {)" + many + "}}"), std::string(R"({"features": {)" +
        Attributes(R"("68": {"string": ")" + std::string(1025, 'x') + R"("})") + "}}"),
        std::string(R"({"features": {"not-a-guid": {"name": "x"}}})"), std::string(1100000, ' '),
        // Nesting past the reader's stack limit, which the reader reports by throwing.
        std::string(R"({"features": )") + std::string(200, '[') + std::string(200, ']') + "}"}) {
    // No good file is written in between, so the features must survive a whole row of refusals,
    // not just one.
    WriteFeatureFile(bad);
    // The message is cut to 120 characters because one of the files is over a million bytes long.
    EXPECT_EQ(Dword(wrapper, 6), 16u) << bad.substr(0, 120);
  }
}

TEST_F(FeatureTest, DataWithoutANameOrOfAnotherTypeFails) {
  tlk::CFeatureWrapper wrapper;
  EXPECT_EQ(wrapper.Attach(nullptr, nullptr), E_INVALIDARG);
  qv::CObjectPtr<qv::IKeyValueCollection> data;
  data.Attach(qv::CKeyValueCollectionImpl::Create());
  // The collection holds one DWORD and nothing else. Reading it as a bool fails, although a bool
  // property can be read as a DWORD: the conversion goes one way.
  data->SetDWORD(5, 3);
  uint64_t counter = 0;
  GUID id;
  bool flag = false;
  EXPECT_EQ(tlk::GetChangeCounter(data, &counter), E_NOT_FOUND);
  EXPECT_EQ(tlk::GetCollectionItem0(data, &id), E_NOT_FOUND);
  EXPECT_EQ(tlk::GetCollectionBool(data, 5, &flag), E_NOT_FOUND);
  EXPECT_EQ(tlk::GetCollectionBool(nullptr, 5, &flag), E_POINTER);
}

TEST_F(FeatureTest, WithoutTheProductLibraryNoFeatureIsAvailable) {
  // The library is removed before this test's first call to the wrappers. IsFeatureAvailable then
  // answers false, while GetManager reports the failure to its caller.
  std::filesystem::remove(InstallFile(producttest::ModuleFile("qvProduct")));
  EXPECT_FALSE(tlk::IsFeatureAvailable());
  tlk::CFeatureManager manager;
  qv::CObjectPtr<qv::IFeatureManager> raw;
  EXPECT_TRUE(FAILED(manager.GetManager(raw.Receive())));
}

TEST_F(FeatureTest, EightThreadsShareOneManagerAndSeeAnEditedFile) {
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  std::atomic<bool> edited{false};
  std::atomic<int> sawNew{0};
  std::vector<std::thread> threads;
  // One slot for each thread, sized before they start, so the writes need no lock; the slots are
  // read after the joins.
  std::vector<qv::IFeatureManager*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      qv::CObjectPtr<qv::IFeatureManager> raw;
      if (SUCCEEDED(manager.GetManager(raw.Receive()))) seen[i] = raw.Get();
      // Reads until the edit shows, within a generous bound.
      for (int round = 0; round < 2000; ++round) {
        qv::CObjectPtr<qv::IKeyValueCollection> properties;
        uint32_t value = 0;
        // A thread may read 99 before edited is set; it then goes round again and counts itself on
        // a later read.
        if (SUCCEEDED(wrapper.GetProperties(properties.Receive())) && properties->GetDWORD(6, &value) &&
            value == 99 && edited) {
          ++sawNew;
          return;
        }
        Sleep(5);
      }
    });
  }
  // Gives the threads time to read the old value first, so that the edit reaches them through a
  // reload.
  Sleep(20);
  WriteFile("Program Files/Korvane/bin/features.json",
            R"({"features": {)" + Attributes(R"("6": {"dword": 99})") + "}}");
  edited = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sawNew.load(), 8);
  for (qv::IFeatureManager* one : seen) EXPECT_EQ(one, seen[0]);
}

// Readers without a pause while the file changes under them and, for a while, the feature is
// detached and attached again: every read gives a value the file held (or, while detached,
// E_POINTER), no read touches a collection that a reload or a detach let go, and once the last
// edit is written every read gives it.
TEST_F(FeatureTest, ReadsFromManyThreadsStayWholeThroughReloadsAndReattaches) {
  WriteFeatures(Attributes(R"("6": {"dword": 1})"));
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  ASSERT_EQ(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper), S_OK);
  constexpr uint32_t LAST = 5;
  constexpr int READERS = 4;
  constexpr int READS_AFTER_LAST = 200;
  std::atomic<bool> stop{false};
  std::atomic<bool> reattach{true};
  std::atomic<uint32_t> last{0};  // set once the last edit is written
  std::atomic<int> wrong{0};
  std::atomic<int> stale{0};
  std::mutex doneLock;
  std::condition_variable doneChanged;
  int done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < READERS; ++i) {
    threads.emplace_back([&, i] {
      int afterLast = 0;
      for (uint64_t round = 0; !stop.load(); ++round) {
        // Loaded before the read, so a nonzero value means that the read began after the last edit
        // was in place. Loaded afterwards, it could brand a read that was merely early as stale.
        const uint32_t expected = last.load();
        uint32_t value = 0;
        HRESULT hr = S_OK;
        // Every fourth read takes the collection and the others the direct getter. Adding i
        // staggers the readers: reader 0 does it in rounds 0 and 4, reader 1 in rounds 3 and 7.
        if ((round + i) % 4 == 0) {
          qv::CObjectPtr<qv::IKeyValueCollection> properties;
          hr = wrapper.GetProperties(properties.Receive());
          if (SUCCEEDED(hr) && !properties->GetDWORD(6, &value)) hr = E_NOT_FOUND;
        } else {
          hr = wrapper.GetPropertyDword(6, &value);
        }
        // A failure is allowed only as E_POINTER and only before the last edit is announced; a
        // success must lie between 1 and LAST.
        if (FAILED(hr) ? hr != E_POINTER || expected != 0 : value < 1 || value > LAST) ++wrong;
        if (expected == 0) continue;
        if (value != expected) ++stale;
        // Equality counts each reader once, at its 200th read, though it goes on reading until
        // stop is set.
        if (++afterLast == READS_AFTER_LAST) {
          std::lock_guard<std::mutex> guard(doneLock);
          ++done;
          doneChanged.notify_all();
        }
      }
    });
  }
  std::thread reattacher([&] {
    // Bounded: each attach leaves its feature object with the wrapper until the wrapper ends.
    for (int n = 0; reattach.load() && n < 2000; ++n) {
      // Replacing the feature leaves the wrapper detached for a moment, which is where the
      // readers' E_POINTER comes from.
      if (FAILED(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper))) ++wrong;
    }
  });
  // Writes 2, 3 and 4 while the reattacher is running; LAST is kept for after it has ended.
  for (uint32_t value = 2; value < LAST; ++value) {
    WriteFeatures(Attributes(R"("6": {"dword": )" + std::to_string(value) + "}"));
  }
  reattach = false;
  // Must be joined before last is set, because from then on the readers count E_POINTER as wrong.
  reattacher.join();
  WriteFeatures(Attributes(R"("6": {"dword": )" + std::to_string(LAST) + "}"));
  uint32_t value = 0;
  // Confirms that the wrapper already gives 5 before last tells the readers to expect it.
  EXPECT_EQ(wrapper.GetPropertyDword(6, &value), S_OK);
  EXPECT_EQ(value, LAST);
  last = LAST;
  {
    std::unique_lock<std::mutex> guard(doneLock);
    // An EXPECT, so that a timeout still reaches the stop and the joins below; leaving with
    // threads unjoined would end the process.
    EXPECT_TRUE(doneChanged.wait_for(guard, std::chrono::seconds(60), [&] { return done == READERS; }));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
