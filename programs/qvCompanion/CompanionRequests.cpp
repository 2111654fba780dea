/*
 * Turns a key-value request from another process into a plain struct, or refuses it with
 * E_INVALIDARG. The small readers check that a key exists and holds the expected type before they
 * fetch its value, and the Check functions chain them so that the first failure ends the work. An
 * output struct may be partly filled when a check fails, so a caller uses it only after S_OK. The
 * functions keep no state between calls.
 */
#include "CompanionRequests.h"

#include "qvCompanionServices.h"
#include "qvMemoryObject.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace companion {

namespace {

bool IsType(qv::IKeyValueCollection* request, uint64_t key, qv::ValueType type) {
  return request->Exists(key) && request->GetType(key) == type;
}

// Every key of the request is one of `allowed`.
bool OnlyKeys(qv::IKeyValueCollection* request, std::initializer_list<uint64_t> allowed, uint64_t from = 0,
              uint64_t to = 0) {
  // Walks the keys by position, not by value, so that a key the service does not know is found
  // too. An empty request passes here; the readers then refuse it for its missing keys.
  for (uint64_t i = 0; i < request->GetCount(); ++i) {
    uint64_t key = 0;
    if (!request->GetKeyAt(i, &key)) return false;
    // With the default bounds 0 and 0 the range is empty, and the list alone decides.
    bool known = key >= from && key < to;
    for (uint64_t one : allowed) known = known || one == key;
    if (!known) return false;
  }
  return true;
}

bool ReadStringObject(qv::IKeyValueCollection* request, uint64_t key, qv::WString& out) {
  if (!IsType(request, key, qv::ValueType::Object)) return false;
  qv::CObjectPtr<qv::IObject> object;
  qv::CObjectPtr<qv::IString> text;
  if (!request->GetObject(key, object.Receive()) || qv::Failed(text.QueryFrom(object, qv::IID_IString))) return false;
  // The length is tested before the text is copied, so an oversized one costs no copy.
  if (text->GetLength() > MAX_TEXT) return false;
  CStringW wide;
  if (!qv::ReadStringObject(text, wide)) return false;
  out = wide.GetString();
  // Assigning from GetString stops at the first null character, so the size is tested again on
  // what was really taken.
  return out.size() <= MAX_TEXT;
}

bool ReadWide(qv::IKeyValueCollection* request, uint64_t key, qv::WString& out) {
  if (!IsType(request, key, qv::ValueType::StringW)) return false;
  // The bound counts the terminator: 1025 characters, or 2050 bytes with a two-byte WCHAR, which
  // is just what the buffer below holds.
  if (request->GetSize(key) > (MAX_TEXT + 1) * sizeof(WCHAR)) return false;
  WCHAR buffer[MAX_TEXT + 1] = {};
  if (!request->GetStringW(key, buffer, sizeof(buffer))) return false;
  // Ends the text even if the stored value fills the buffer without a terminator; the assignment
  // below reads up to a null.
  buffer[MAX_TEXT] = 0;
  out = buffer;
  return true;
}

bool ReadDword(qv::IKeyValueCollection* request, uint64_t key, uint32_t& out) {
  return IsType(request, key, qv::ValueType::DWord) && request->GetDWORD(key, &out);
}

bool ReadBool(qv::IKeyValueCollection* request, uint64_t key, bool& out) {
  return IsType(request, key, qv::ValueType::Bool) && request->GetBool(key, &out);
}

// Texts of any other type among a caller's own keys must not be longer than the limit either.
bool TextsFit(qv::IKeyValueCollection* request) {
  // A limit in bytes for all three types, the same one that ReadWide uses. Values of other types
  // pass whatever their size.
  for (uint64_t i = 0; i < request->GetCount(); ++i) {
    uint64_t key = 0;
    if (!request->GetKeyAt(i, &key)) return false;
    qv::ValueType type = request->GetType(key);
    if ((type == qv::ValueType::StringW || type == qv::ValueType::StringA || type == qv::ValueType::Binary) &&
        request->GetSize(key) > (MAX_TEXT + 1) * sizeof(WCHAR))
      return false;
  }
  return true;
}

}  // namespace

HRESULT CheckStatsWrite(qv::IKeyValueCollection* request, StatsWrite& out) {
  if (request == nullptr) return E_INVALIDARG;
  using namespace qv;
  // OnlyKeys refuses extra keys and the readers refuse missing ones, so together they demand
  // exactly these five. An empty source is accepted but an empty key is not, and the action must
  // be 0 or 1.
  if (!OnlyKeys(request, {STATS_WRITE_SOURCE, STATS_WRITE_KEY, STATS_WRITE_DATE, STATS_WRITE_ACTION,
                          STATS_WRITE_VALUE}) ||
      !ReadStringObject(request, STATS_WRITE_SOURCE, out.source) || !ReadStringObject(request, STATS_WRITE_KEY, out.key) ||
      out.key.empty() || !ReadDword(request, STATS_WRITE_DATE, out.date) ||
      !ReadDword(request, STATS_WRITE_ACTION, out.action) || !ReadDword(request, STATS_WRITE_VALUE, out.value) ||
      out.action > 1)
    return E_INVALIDARG;
  return S_OK;
}

HRESULT CheckUsageEvent(qv::IKeyValueCollection* request, UsageEvent& out) {
  if (request == nullptr) return E_INVALIDARG;
  using namespace qv;
  uint32_t count = 0;
  // The count is bounded here, before it sets the key ranges and the number of rounds below.
  if (!ReadDword(request, USAGE_EVENT_ID, out.eventId) || !ReadDword(request, USAGE_EVENT_SUBID, out.subId) ||
      !ReadBool(request, USAGE_EVENT_FLAG1, out.flag1) || !ReadBool(request, USAGE_EVENT_FLAG2, out.flag2) ||
      !ReadDword(request, USAGE_EVENT_COUNT, count) || count > USAGE_EVENT_MAX_PAIRS)
    return E_INVALIDARG;
  for (uint64_t key = 0; key < request->GetCount(); ++key) {
    uint64_t at = 0;
    if (!request->GetKeyAt(key, &at)) return E_INVALIDARG;
    // The pairs lie in two parallel key ranges, names and values. With a count of 2,
    // USAGE_EVENT_NAME + 1 is known and USAGE_EVENT_NAME + 2 is refused as a stray key.
    bool known = at <= USAGE_EVENT_COUNT || (at >= USAGE_EVENT_NAME && at < USAGE_EVENT_NAME + count) ||
                 (at >= USAGE_EVENT_VALUE && at < USAGE_EVENT_VALUE + count);
    if (!known) return E_INVALIDARG;
  }
  for (uint32_t i = 0; i < count; ++i) {
    qv::WString name, value;
    // Name i belongs to value i. A name must have text, while a value may be empty but must be
    // present.
    if (!ReadWide(request, USAGE_EVENT_NAME + i, name) || name.empty() || !ReadWide(request, USAGE_EVENT_VALUE + i, value))
      return E_INVALIDARG;
    out.pairs.emplace_back(std::move(name), std::move(value));
  }
  return S_OK;
}

HRESULT CheckUiCommand(qv::IKeyValueCollection* request, GUID& command) {
  // The null test must stay first, because the later terms use the request. Keys 2 and 5 are
  // optional: their type matters only if they exist.
  if (request == nullptr || !IsType(request, 0, qv::ValueType::Guid) || !request->GetGuid(0, &command) ||
      (request->Exists(2) && request->GetType(2) != qv::ValueType::Guid) ||
      (request->Exists(5) && request->GetType(5) != qv::ValueType::DWord && request->GetType(5) != qv::ValueType::Bool) ||
      !TextsFit(request))
    return E_INVALIDARG;
  return S_OK;
}

HRESULT CheckPolicyWhitelist(qv::IKeyValueCollection* request) {
  uint32_t value = 0;
  // OnlyKeys lets an empty request through, so it is ReadDword that makes key 0 compulsory.
  if (request == nullptr || !OnlyKeys(request, {0}) || !ReadDword(request, 0, value) || value != 2) return E_INVALIDARG;
  return S_OK;
}

}  // namespace companion
