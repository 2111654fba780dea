/*
 * Turns the JSON text of features.json into immutable snapshots and hands them out by GUID. A
 * lookup first runs the refresh, which is limited by time, then by file stamp, then by comparing
 * the text, so parsing happens only for new text. Parsed definitions are compared with the current
 * ones: an equal one keeps its snapshot, a different one gets new collections and a higher
 * counter. The new maps are built completely before they replace the old ones, so a refused file
 * leaves the previous features in place. The refresh and the maps rely on the store's mutex, which
 * the lookup holds throughout.
 */
#include "FeatureFile.h"

#include <json/json.h>
#include <qvplatform/unicode.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "qvFeatureManager.h"
#include "qvKeyValueCollection.h"
#include "qvModuleLoader.h"
#include "qvStringObject.h"
#include "qvSiblingFiles.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvproduct {

namespace {

// The file is looked at again at most this often.
constexpr uint64_t CHECK_INTERVAL_MS = 50;

// A GUID has no padding bytes, so comparing the memory is the same as comparing the fields.
bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Converts in two passes: the call without a buffer gives the length in UTF-16 units, the second
// fills a string of exactly that size.
qv::WString Utf16(const std::string& text) {
  qv::WString out(qvp::Utf8ToUtf16(text.data(), text.size(), nullptr, 0), TEXT('\0'));
  qvp::Utf8ToUtf16(text.data(), text.size(), out.data(), out.size());
  return out;
}

// The limit of 10 digits keeps std::stoull from overflowing and throwing. "4294967295" passes,
// while "4294967296" also has 10 digits and is refused by the last comparison.
bool ParseKey(const std::string& text, uint64_t& key) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  key = std::stoull(text);
  return key <= 0xFFFFFFFFull;
}

// 38 is the length of a braced GUID: 32 hex digits, 4 hyphens and 2 braces. IIDFromString then
// checks the form and takes hex digits of either case.
bool ParseGuid(const std::string& text, GUID& out) {
  if (text.size() != 38) return false;
  qv::WString wide = Utf16(text);
  return SUCCEEDED(IIDFromString(wide.c_str(), &out));
}

// The type name and the JSON kind must both match, otherwise the last branch refuses the value:
// {"dword": 4294967296} fails isUInt and ends there, as does a malformed guid. On false, `out` may
// be partly filled and must not be used.
bool ParseValue(const Json::Value& value, FeatureValue& out, std::string& reason) {
  if (!value.isObject() || value.size() != 1) {
    reason = "a value is not an object with one type member";
    return false;
  }
  const std::string type = value.getMemberNames()[0];
  const Json::Value& item = value[type];
  if (type == "dword" && item.isUInt()) {
    out.kind = FeatureValue::DWord;
    out.dword = item.asUInt();
  } else if (type == "bool" && item.isBool()) {
    out.kind = FeatureValue::Bool;
    out.boolean = item.asBool();
  } else if (type == "string" && item.isString()) {
    out.kind = FeatureValue::String;
    out.text = Utf16(item.asString());
    // Store passes the text on as c_str(), which would end at an embedded NUL. The length is
    // counted in UTF-16 units, not in bytes of the file.
    if (out.text.size() > MAX_FEATURE_TEXT || out.text.find(TEXT('\0')) != qv::WString::npos) {
      reason = "a text is too long or holds a NUL";
      return false;
    }
  } else if (type == "guid" && item.isString() && ParseGuid(item.asString(), out.guid)) {
    out.kind = FeatureValue::Guid;
  } else if (type == "u64" && item.isString()) {
    const std::string digits = item.asString();
    // Checked before strtoull, which would itself accept leading blanks and a sign. 20 digits is
    // the length of the largest 64-bit value, 18446744073709551615.
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos) {
      reason = "a u64 is not a decimal text";
      return false;
    }
    // strtoull leaves errno alone on success, so an old value must be cleared first.
    // 18446744073709551616 has 20 digits, passes the check above and is caught only by errno.
    errno = 0;
    char* end = nullptr;
    unsigned long long number = strtoull(digits.c_str(), &end, 10);
    if (errno != 0) {
      reason = "a u64 is out of range";
      return false;
    }
    out.kind = FeatureValue::UInt64;
    out.u64 = number;
  } else {
    reason = "a value has an unknown type or a value of the wrong kind: " + type;
    return false;
  }
  return true;
}

// A missing collection arrives as a JSON null and counts as an empty one. On failure the entries
// read so far stay in `out`, so the caller has to drop the whole result.
bool ParseValues(const Json::Value& object, bool isData, FeatureValues& out, std::string& reason) {
  if (object.isNull()) return true;
  if (!object.isObject()) {
    reason = "a collection is not an object";
    return false;
  }
  for (const std::string& name : object.getMemberNames()) {
    uint64_t key = 0;
    if (!ParseKey(name, key)) {
      reason = "a key is not a decimal number below 2^32: " + name;
      return false;
    }
    // MakeSnapshot writes these keys itself after storing the file's values, so a value from the
    // file would be overwritten.
    if (isData && (key == 0 || key == 1 || key == 5)) {
      reason = "data keys 0, 1 and 5 belong to the manager";
      return false;
    }
    if (!ParseValue(object[name], out[key], reason)) return false;
  }
  return true;
}

void Store(qv::IKeyValueCollection* collection, uint64_t key, const FeatureValue& value) {
  switch (value.kind) {
    case FeatureValue::DWord: collection->SetDWORD(key, value.dword); break;
    case FeatureValue::Bool: collection->SetBool(key, value.boolean); break;
    case FeatureValue::Guid: collection->SetGuid(key, &value.guid); break;
    case FeatureValue::UInt64: collection->SetUInt64(key, value.u64); break;
    case FeatureValue::String: {
      qv::CObjectPtr<qv::IString> text;
      text.Attach(qv::CStringImpl::CreateW(value.text.c_str()));
      if (text) collection->SetObject(key, text);
      break;
    }
  }
}

// No values give an empty collection, not null; null means only that the collection could not be
// created, which MakeSnapshot checks.
qv::CObjectPtr<qv::IKeyValueCollection> MakeCollection(const FeatureValues& values) {
  qv::CObjectPtr<qv::IKeyValueCollection> collection;
  collection.Attach(qv::CKeyValueCollectionImpl::Create());
  if (collection) {
    for (const auto& [key, value] : values) Store(collection, key, value);
  }
  return collection;
}

// Builds everything a reader needs from one definition, or returns null when a collection or the
// name object cannot be created. The snapshot becomes const for its users on return, so all
// filling has to happen here.
std::shared_ptr<const FeatureSnapshot> MakeSnapshot(const GUID& id, const FeatureDefinition& definition,
                                                    uint64_t counter,
                                                    std::vector<std::unique_ptr<CFeatureStateCollection>>& states) {
  auto snapshot = std::make_shared<FeatureSnapshot>();
  snapshot->id = id;
  snapshot->counter = counter;
  snapshot->definition = definition;
  snapshot->data = MakeCollection(definition.data);
  snapshot->properties = MakeCollection(definition.properties);
  snapshot->settings = MakeCollection(definition.settings);
  // The vector owns the state and the snapshot keeps a plain pointer. Growing the vector moves
  // only the unique_ptrs, so pointers handed out earlier stay valid.
  states.push_back(std::make_unique<CFeatureStateCollection>());
  snapshot->state = states.back().get();
  if (!snapshot->data || !snapshot->properties || !snapshot->settings) return nullptr;
  snapshot->data->SetGuid(qv::FEATURE_DATA_ID, &id);
  qv::CObjectPtr<qv::IString> name;
  name.Attach(qv::CStringImpl::CreateW(definition.name.c_str()));
  if (!name) return nullptr;
  snapshot->data->SetObject(1, name);
  snapshot->data->SetUInt64(5, counter);
  snapshot->state->SetObject(0, snapshot->data);
  return snapshot;
}

}  // namespace

// Only the member selected by `kind` counts; the others are leftovers without meaning.
// RefreshLocked depends on this comparison to decide whether a feature changed.
bool FeatureValue::operator==(const FeatureValue& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case DWord: return dword == other.dword;
    case Bool: return boolean == other.boolean;
    case String: return text == other.text;
    case Guid: return SameGuid(guid, other.guid);
    case UInt64: return u64 == other.u64;
  }
  return false;
}

// The size is checked before any parsing, and exactly 1048576 bytes still pass. One bad feature
// refuses the whole text; `out` may then hold the features before it, so it is usable only when
// true is returned.
bool ParseFeatureFile(const std::string& text, FeatureSet& out, std::string& reason) {
  out.clear();
  if (text.size() > MAX_FEATURE_FILE) {
    reason = "the file is over 1 MB";
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["strictRoot"] = true;
  builder["stackLimit"] = 32;
  builder["allowComments"] = false;
  builder["failIfExtra"] = true;
  // Without this a repeated member would silently replace the earlier one. It compares names as
  // written, so two spellings of one GUID get past it and are caught at the emplace below.
  builder["rejectDupKeys"] = true;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The reader throws for nesting beyond its stack limit.
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception& error) {
    errors = error.what();
  }
  if (!parsed) {
    reason = "not JSON: " + errors;
    return false;
  }
  // The order matters: isMember needs an object, and operator[] on a non-const value would add a
  // missing member.
  if (!root.isObject() || root.size() != 1 || !root.isMember("features") || !root["features"].isObject()) {
    reason = "the root is not {\"features\": {...}}";
    return false;
  }
  const Json::Value& features = root["features"];
  if (features.size() > MAX_FEATURES) {
    reason = "over 256 features";
    return false;
  }
  for (const std::string& idText : features.getMemberNames()) {
    GUID id = {};
    if (!ParseGuid(idText, id)) {
      reason = "a feature id is not a braced GUID: " + idText;
      return false;
    }
    const Json::Value& feature = features[idText];
    if (!feature.isObject() || !feature["name"].isString()) {
      reason = "a feature has no name";
      return false;
    }
    for (const std::string& member : feature.getMemberNames()) {
      if (member != "name" && member != "data" && member != "properties" && member != "settings") {
        reason = "a feature has an unknown member: " + member;
        return false;
      }
    }
    FeatureDefinition definition;
    definition.name = Utf16(feature["name"].asString());
    if (definition.name.empty() || definition.name.size() > MAX_FEATURE_TEXT) {
      reason = "a feature name is empty or too long";
      return false;
    }
    if (!ParseValues(feature["data"], true, definition.data, reason) ||
        !ParseValues(feature["properties"], false, definition.properties, reason) ||
        !ParseValues(feature["settings"], false, definition.settings, reason))
      return false;
    // The key is the id formatted anew, not the file's spelling, so "{ab...}" and "{AB...}"
    // collide and are refused as a duplicate. 38 characters and the terminator fit into 40.
    WCHAR key[40] = {};
    StringFromGUID2(id, key, 40);
    if (!out.emplace(qv::WString(key), std::make_pair(id, std::move(definition))).second) {
      reason = "a feature is listed twice";
      return false;
    }
  }
  return true;
}

CFeatureStore& CFeatureStore::Instance() {
  static CFeatureStore store;
  return store;
}

// The caller holds m_lock. Each early return leaves m_features, m_byId and m_version untouched, so
// lookups go on with the last accepted set.
void CFeatureStore::RefreshLocked() {
  uint64_t now = FeatureClockMilliseconds();
  // Until m_loaded is set every call looks again at once. After that, a look at 1000 ms makes a
  // call at 1049 return here and one at 1050 go on.
  if (m_loaded && now - m_checkedAt < CHECK_INTERVAL_MS) return;
  m_checkedAt = now;
  // The install folder is looked up every time: the installation may be moved under a process.
  WCHAR folder[MAX_PATH + 1] = {};
  size_t bytes = sizeof(folder);
  if (!qv::GetInstallDir(folder, &bytes)) return;
  qv::WString wide = folder;
  if (!wide.empty() && wide.back() != TEXT('\\') && wide.back() != TEXT('/')) wide += TEXT('\\');
  wide += TEXT("features.json");
  std::string path = qvsib::FileSystemPath(wide.c_str());
  if (path.empty()) return;
  // A new location makes the old stamp worthless, so it is reset to force a read. m_text stays, so
  // an identical file at the new place keeps the current snapshots.
  if (path != m_path) {
    m_path = path;
    m_mtime = -1;
    m_size = -1;
  }
  int64_t size = 0;
  int64_t changed = 0;
  bool settled = false;
  // A missing file also counts as loaded, so the interval applies to the next looks too.
  if (!qvsib::GetFileStamp(m_path, size, changed, settled)) {
    if (m_loaded) QV_TRACE_ERROR(1, TEXT("features.json is gone; the features read before stay"));
    m_loaded = true;
    return;
  }
  if (changed == m_mtime && size == m_size) return;
  // A stamp that is not settled vouches for nothing: the file is read at every look until it is.
  m_mtime = settled ? changed : -1;
  m_size = size;
  m_loaded = true;
  std::string text;
  // A file that cannot be read gives no text, which the parser refuses.
  if (size > static_cast<int64_t>(MAX_FEATURE_FILE) ||
      (qvsib::ReadFileStart(m_path, MAX_FEATURE_FILE, text) && text.size() > MAX_FEATURE_FILE)) {
    // Forgetting the text makes the next one of acceptable size go through the parser, even if it
    // equals the one before.
    m_text.reset();
    QV_TRACE_ERROR(2, TEXT("features.json is over 1 MB and is refused"));
    return;
  }
  if (m_text == text) return;  // read again while its stamp settles, and unchanged
  // Remembered before parsing, so a refused text is parsed and traced once, not at each look while
  // its stamp settles.
  m_text = text;
  FeatureSet parsed;
  std::string reason;
  if (!ParseFeatureFile(text, parsed, reason)) {
    qv::WString why = Utf16(reason);
    QV_TRACE_ERROR(3, TEXT("features.json is refused, the features read before stay: %s"), why.c_str());
    return;
  }
  std::map<qv::WString, std::shared_ptr<const FeatureSnapshot>> next;
  for (const auto& [key, entry] : parsed) {
    // A feature not in the current set starts at 1. A changed one goes from, say, 3 to 4, and an
    // unchanged one shares its old snapshot, so its counter and collection objects stay the same.
    uint64_t counter = 1;
    auto previous = m_features.find(key);
    if (previous != m_features.end()) {
      counter = previous->second->counter;
      if (previous->second->definition == entry.second) {
        next.emplace(key, previous->second);
        continue;
      }
      ++counter;
    }
    std::shared_ptr<const FeatureSnapshot> snapshot = MakeSnapshot(entry.first, entry.second, counter, m_states);
    if (snapshot == nullptr) {
      QV_TRACE_ERROR(4, TEXT("features cannot be built; the features read before stay"));
      return;
    }
    next.emplace(key, std::move(snapshot));
  }
  std::map<GUID, std::shared_ptr<const FeatureSnapshot>, GuidLess> byId;
  for (const auto& [key, snapshot] : next) {
    WCHAR text[40] = {};
    if (StringFromGUID2(snapshot->id, text, 40) > 0 && key == text) byId.emplace(snapshot->id, snapshot);
  }
  // Nothing can return early from here on, so both maps change together. The version grows for
  // each accepted new text, even if only its white space differs, which makes IsCurrent false for
  // earlier readers.
  m_features = std::move(next);
  m_byId = std::move(byId);
  m_version.fetch_add(1, std::memory_order_acq_rel);
}

// The returned pointer keeps its snapshot alive after a later refresh replaces it. Version and
// snapshot are read under the same lock and so belong together. Before the first load m_nextCheck
// stays 0, which keeps IsCurrent false.
std::shared_ptr<const FeatureSnapshot> CFeatureStore::Find(const GUID& id, uint64_t* version) {
  std::lock_guard<std::mutex> guard(m_lock);
  RefreshLocked();
  // After the version: a reader that sees this time sees the version of what was found.
  if (m_loaded) m_nextCheck.store(m_checkedAt + CHECK_INTERVAL_MS, std::memory_order_release);
  if (version != nullptr) *version = m_version.load(std::memory_order_acquire);
  auto found = m_byId.find(id);
  return found != m_byId.end() ? found->second : nullptr;
}

}  // namespace qvproduct
