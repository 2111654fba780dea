#include "RecordFileSupport.h"

#include <map>
#include <random>
#include "qvWString.h"

namespace {

using RecordFileModel = CRecordFileFixture;

// A fixed-seed sequence of adds, updates, deletes, reads and reopenings, checked after every step
// against a map of the records that should be there and against the file's own bytes.
TEST_F(RecordFileModel, RandomOperationsKeepTheFileAndTheModelInStep) {
  const qv::WString path = PathOf("model.dat");
  qv::CDataStore store;
  ASSERT_TRUE(store.Open(path.c_str(), kReadWrite, FILE_SHARE_READ, nullptr, CREATE_NEW, 0));
  std::mt19937 random(20261226);
  std::map<ULONGLONG, std::string> model;
  auto randomText = [&](size_t length) {
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>(random() & 0xFF);
    return text;
  };
  auto pick = [&] {
    auto it = model.begin();
    std::advance(it, random() % model.size());
    return it;
  };
  size_t reused = 0, moved = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const unsigned choice = random() % 100;
    // Mostly short records, sometimes long ones, so that blocks split, join and move.
    const size_t length = random() % 10 == 0 ? 100 + random() % 900 : 1 + random() % 120;
    if (model.empty() || choice < 40) {
      const ULONGLONG sizeBefore = Bytes("model.dat").size();
      std::string text = randomText(length);
      ULONGLONG offset = 0;
      ASSERT_TRUE(store.AddRecord(text.data(), static_cast<DWORD>(length), &offset)) << store.GetLastError();
      ASSERT_EQ(model.count(offset), 0u);
      if (offset < sizeBefore) ++reused;
      model[offset] = text;
    } else if (choice < 65) {
      auto it = pick();
      std::string text = randomText(length);
      const ULONGLONG old = it->first;
      ULONGLONG offset = old;
      ASSERT_TRUE(store.UpdateRecord(&offset, text.data(), static_cast<DWORD>(length))) << store.GetLastError();
      model.erase(it);
      ASSERT_EQ(model.count(offset), 0u);
      if (offset != old) ++moved;
      model[offset] = text;
    } else if (choice < 90) {
      auto it = pick();
      ASSERT_TRUE(store.DeleteRecord(it->first)) << store.GetLastError();
      model.erase(it);
    } else if (choice < 97) {
      auto it = pick();
      std::string back(it->second.size(), '\0');
      ASSERT_TRUE(store.ReadRecord(it->first, back.data(), static_cast<DWORD>(back.size())));
      ASSERT_EQ(back, it->second);
    } else {
      ASSERT_TRUE(store.Close());
      ASSERT_TRUE(store.Open(path.c_str(), kReadWrite, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
          << store.GetLastError();
    }

    // The file as bytes: every record of the model, nothing else in use, no free block at the
    // end and no two free blocks side by side.
    std::vector<RawBlock> blocks = Walk(Bytes("model.dat"));
    if (HasFailure()) return;
    std::map<ULONGLONG, std::string> inFile;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const qv::DataStoreBlockHeader& h = blocks[i].header;
      if (h.used != 0) {
        inFile[h.ownOffset] = blocks[i].data;
        ASSERT_EQ(h.dataCrc, qv::Crc32(blocks[i].data.data(), h.used));
      } else {
        ASSERT_FALSE(i + 1 == blocks.size()) << "free block at the end";
        ASSERT_FALSE(i > 0 && blocks[i - 1].header.used == 0) << "free neighbours at " << h.ownOffset;
      }
    }
    ASSERT_EQ(inFile, model);
  }
  EXPECT_GT(reused, 100u);
  EXPECT_GT(moved, 50u);
  ASSERT_TRUE(store.Close());
}

}  // namespace
