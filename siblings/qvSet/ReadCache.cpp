#include "ReadCache.h"

#include "qvSettingsManager.h"

namespace qvset {

namespace {

// The keys and values a page asks for again and again, of ordinary size: at most about 1 MB.
constexpr size_t MAX_ANSWERS = 128;
constexpr size_t MAX_ENTRY_LENGTH = 1024;
constexpr size_t MAX_VALUE_BYTES = 4096;

// Keys' and values' entries apart; a value's entry leads with its key's id.
qv::WString KeyEntry(const qv::WString& folded) { return TEXT("k") + folded; }

qv::WString ValueEntry(int64_t key, const qv::WString& name) {
  qv::WString entry(1, TEXT('v'));
  for (int shift = 0; shift < 64; shift += 16)
    entry.push_back(static_cast<WCHAR>((static_cast<uint64_t>(key) >> shift) & 0xFFFF));
  return entry + FoldName(name);
}

}  // namespace

void CReadCache::Follow(const StoreStamp& stamp) {
  if (m_haveStamp && m_stamp == stamp) return;
  m_answers.clear();
  m_stamp = stamp;
  m_haveStamp = true;
}

bool CReadCache::Find(const StoreStamp& stamp, const qv::WString& entry, Answer& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_haveStamp || m_stamp != stamp) return false;
  auto found = m_answers.find(entry);
  if (found == m_answers.end()) return false;
  out = found->second;
  return true;
}

// An answer read after `stamp` was taken comes from that state or a later one; it is kept under
// `stamp`, so it is used only while nothing has changed since, when both are the same.
void CReadCache::Remember(const StoreStamp& stamp, qv::WString entry, Answer answer) {
  if (entry.size() > MAX_ENTRY_LENGTH || answer.value.data.size() > MAX_VALUE_BYTES) return;
  std::lock_guard<std::mutex> guard(m_lock);
  Follow(stamp);
  if (m_answers.size() >= MAX_ANSWERS) m_answers.clear();
  m_answers[std::move(entry)] = std::move(answer);
}

bool CReadCache::HoldsAbsentKey(const StoreStamp& stamp, const qv::WString& folded) {
  Answer answer;
  return Find(stamp, KeyEntry(folded), answer);
}

void CReadCache::RememberAbsentKey(const StoreStamp& stamp, const qv::WString& folded) {
  Remember(stamp, KeyEntry(folded), Answer{qv::SettingsResult::NotFound, {}});
}

bool CReadCache::FindValue(const StoreStamp& stamp, int64_t key, const qv::WString& name, qv::Result& result,
                           StoredValue& out) {
  Answer answer;
  if (!Find(stamp, ValueEntry(key, name), answer)) return false;
  result = answer.result;
  if (qv::Succeeded(result)) out = std::move(answer.value);
  return true;
}

void CReadCache::RememberValue(const StoreStamp& stamp, int64_t key, const qv::WString& name, qv::Result result,
                               const StoredValue& value) {
  if (qv::Succeeded(result)) {
    Remember(stamp, ValueEntry(key, name), Answer{result, value});
  } else if (result == qv::SettingsResult::NotFound) {
    Remember(stamp, ValueEntry(key, name), Answer{result, {}});
  }
}

}  // namespace qvset
