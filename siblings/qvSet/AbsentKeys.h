// The keys one reading connection found absent, with the store's data version they were absent
// at. Keys are only ever added, so a key absent at a version stays absent until the version moves;
// the version moves with every commit of any other connection, in this process or another.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "qvWString.h"

namespace qvset {

class CAbsentKeys {
 public:
  // Whether the key of folded path `folded` was absent at `version`; everything is forgotten
  // once the version moved.
  bool Holds(int64_t version, const qv::WString& folded);
  // `folded` was found absent at `version`.
  void Remember(int64_t version, qv::WString folded);

 private:
  void Follow(int64_t version);

  bool m_haveVersion = false;
  int64_t m_version = 0;
  std::unordered_set<qv::WString> m_paths;
};

}  // namespace qvset
