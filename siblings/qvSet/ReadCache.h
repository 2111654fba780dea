// Answers of reads at one stamp of the store (see StoreChanges.h): a key's absence, a value or
// its absence. They stay right for as long as the stamp does, and are all forgotten once it moves.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "SettingsStore.h"
#include "StoreChanges.h"
#include "qvResult.h"
#include "qvWString.h"

namespace qvset {

class CReadCache {
 public:
  // The key of folded path `folded` was found absent.
  bool HoldsAbsentKey(const StoreStamp& stamp, const qv::WString& folded);
  void RememberAbsentKey(const StoreStamp& stamp, const qv::WString& folded);
  // A value's read: Ok with the value, or NotFound.
  bool FindValue(const StoreStamp& stamp, int64_t key, const qv::WString& name, qv::Result& result, StoredValue& out);
  // Only Ok and NotFound are kept.
  void RememberValue(const StoreStamp& stamp, int64_t key, const qv::WString& name, qv::Result result,
                     const StoredValue& value);

 private:
  struct Answer {
    qv::Result result;
    StoredValue value;
  };

  // Under the lock: the answers of `stamp`, after forgetting those of another.
  void Follow(const StoreStamp& stamp);
  bool Find(const StoreStamp& stamp, const qv::WString& entry, Answer& out);
  void Remember(const StoreStamp& stamp, qv::WString entry, Answer answer);

  std::mutex m_lock;
  bool m_haveStamp = false;
  StoreStamp m_stamp;
  std::unordered_map<qv::WString, Answer> m_answers;
};

}  // namespace qvset
