// The features of "features.json": the reader of the file's text and the process-wide store that
// re-reads the file when it changed and counts the changes of each feature.
//
//   {"features": {"{GUID}": {"name": "ProductAttributes",
//                            "data": {"7": {"dword": 1}},
//                            "properties": {"6": {"dword": 16}, "68": {"string": "1122"}},
//                            "settings": {"2": {"bool": true}}}}}
//
// A value is an object with one member naming its type: "dword", "bool", "string", "guid" (braced
// text) or "u64" (decimal text). Keys are decimal numbers below 2^32; data keys 0, 1 and 5 (id,
// name, change counter) are the manager's own.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FeatureClock.h"
#include "FeatureState.h"
#include "qvIValueCollection.h"
#include "qvObject.h"
#include "qvResult.h"
#include "qvWString.h"

namespace qvproduct {

struct FeatureValue {
  enum Kind { DWord, Bool, String, Guid, UInt64 } kind = DWord;
  uint32_t dword = 0;
  bool boolean = false;
  qv::WString text;
  GUID guid = {};
  uint64_t u64 = 0;
  bool operator==(const FeatureValue& other) const;
};

using FeatureValues = std::map<uint64_t, FeatureValue>;

struct FeatureDefinition {
  qv::WString name;
  FeatureValues data;
  FeatureValues properties;
  FeatureValues settings;
  bool operator==(const FeatureDefinition& other) const {
    return name == other.name && data == other.data && properties == other.properties && settings == other.settings;
  }
};

// By the id's braced upper-case text.
using FeatureSet = std::map<qv::WString, std::pair<GUID, FeatureDefinition>>;

inline constexpr size_t MAX_FEATURE_FILE = 1u << 20;
inline constexpr size_t MAX_FEATURES = 256;
inline constexpr size_t MAX_FEATURE_TEXT = 1024;

// Parses the whole text; false (with a reason) for anything that is not exactly the format.
bool ParseFeatureFile(const std::string& text, FeatureSet& out, std::string& reason);

// One feature as the manager hands it out: its collections, made once per change.
struct FeatureSnapshot {
  GUID id = {};
  uint64_t counter = 1;
  FeatureDefinition definition;
  qv::CObjectPtr<qv::IKeyValueCollection> data;
  qv::CObjectPtr<qv::IKeyValueCollection> properties;
  qv::CObjectPtr<qv::IKeyValueCollection> settings;
  CFeatureStateCollection* state = nullptr;  // key 0: data; kept by the store
};

class CFeatureStore {
 public:
  static CFeatureStore& Instance();

  // The current snapshot of a feature; null when the file does not hold it (or cannot be read).
  // `version`, when given, receives the version of the features it was found in.
  std::shared_ptr<const FeatureSnapshot> Find(const GUID& id, uint64_t* version = nullptr);
  // Whether a Find now would give what the Find that gave `version` gave: no look at the file is
  // due and the features have not changed since. Takes no lock; inline, as every read of a
  // feature's collections asks it.
  bool IsCurrent(uint64_t version) const {
    return FeatureClockMilliseconds() < m_nextCheck.load(std::memory_order_acquire) &&
           m_version.load(std::memory_order_acquire) == version;
  }

 private:
  void RefreshLocked();

  std::mutex m_lock;
  // The states of every snapshot made, replaced ones too: a reader may hold one without a count.
  std::vector<std::unique_ptr<CFeatureStateCollection>> m_states;
  struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
  };

  std::map<qv::WString, std::shared_ptr<const FeatureSnapshot>> m_features;
  // The same snapshots by id, for the features whose key is the id's own text: a lookup then
  // formats and compares no text.
  std::map<GUID, std::shared_ptr<const FeatureSnapshot>, GuidLess> m_byId;
  std::string m_path;
  int64_t m_mtime = -1;
  int64_t m_size = -1;
  std::optional<std::string> m_text;  // the text read last, whether it was taken or refused
  uint64_t m_checkedAt = 0;
  bool m_loaded = false;
  std::atomic<uint64_t> m_version{1};    // grows whenever the features are replaced
  std::atomic<uint64_t> m_nextCheck{0};  // when the file is looked at again (FeatureClockMilliseconds)
};

}  // namespace qvproduct
