#include "AbsentKeys.h"

namespace qvset {

namespace {

// The absent keys a page asks for again and again, of ordinary length: at most about 256 KB for
// each connection.
constexpr size_t MAX_ABSENT_KEYS = 128;
constexpr size_t MAX_ABSENT_PATH_LENGTH = 1024;

}  // namespace

void CAbsentKeys::Follow(int64_t version) {
  if (m_haveVersion && m_version == version) return;
  m_paths.clear();
  m_version = version;
  m_haveVersion = true;
}

bool CAbsentKeys::Holds(int64_t version, const qv::WString& folded) {
  Follow(version);
  return m_paths.count(folded) != 0;
}

void CAbsentKeys::Remember(int64_t version, qv::WString folded) {
  if (folded.size() > MAX_ABSENT_PATH_LENGTH) return;
  Follow(version);
  if (m_paths.size() >= MAX_ABSENT_KEYS) m_paths.clear();
  m_paths.insert(std::move(folded));
}

}  // namespace qvset
