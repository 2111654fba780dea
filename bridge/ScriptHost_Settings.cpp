/*
 * Serves the extension's reads, writes and increments of settings. Each operation takes its own
 * reference to the manager, has BuildPath turn the request into a checked key path, opens that
 * key, does its work and records the outcome as error_code. Get, and Set when it reads back what
 * it wrote, share GetValues, which reads the elements named in "values" or, without any, lists the
 * key. m_lock guards the manager pointer, while m_writeLock puts commits and an increment's read,
 * add and commit in sequence. Connect or SetSettingsManager has to come first; without a manager
 * the operations answer E_POINTER.
 */
#include "ScriptHost_Settings.h"

#include <memory>
#include <set>

#include "JsonText.h"
#include "RequestParam.h"
#include "ScriptManager.h"
#include "Utf8Text.h"
#include "qvPrivilege.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

namespace SR = qv::SettingsResult;

constexpr WCHAR kOpenRoot[] = TEXT("Dynamic\\QEL\\Settings");
// Limits a single path segment, not the whole path: CheckPathPart refuses a segment of 256
// characters.
constexpr size_t kMaxSegmentLength = 255;

// Folds just a to z, by subtracting 32, so the answer does not depend on the locale; characters
// outside ASCII must match exactly.
bool EqualsAsciiNoCase(qv::WStringView a, qv::WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    WCHAR x = a[i], y = b[i];
    if (x >= TEXT('a') && x <= TEXT('z')) x = static_cast<WCHAR>(x - 32);
    if (y >= TEXT('a') && y <= TEXT('z')) y = static_cast<WCHAR>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A name or value text of a "values" element: a string as it stands, anything else as its JSON.
qv::WString ElementText(const Json::Value& value) {
  if (value.isString()) return Utf8Text::ToWide(value.asString());
  std::string text;
  if (FAILED(JsonText::Write(value, text))) throw std::bad_alloc();
  // A line feed at the end of the JSON text would become part of the value name; without it the
  // number 5 names the value "5".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return Utf8Text::ToWide(text);
}

enum class ValueKind { None, Dword, String };

// How a JSON "value" maps onto the store: booleans and whole numbers of the signed 32-bit range
// are DWORDs, strings are strings, the rest has no settings type.
ValueKind KindOf(const Json::Value& value, uint32_t* dword) {
  if (value.isBool()) {
    *dword = value.asBool() ? 1u : 0u;
    return ValueKind::Dword;
  }
  if (value.isInt()) {  // jsoncpp counts integral reals in range too
    *dword = static_cast<uint32_t>(value.asInt());
    // The cast keeps the bits: -1 is stored as 0xFFFFFFFF, and the cast back in GetValue gives -1
    // again. 3.0 arrives here as 3, while 3.5 and 3000000000 fall through to None.
    return ValueKind::Dword;
  }
  if (value.isString()) return ValueKind::String;
  return ValueKind::None;
}

}  // namespace

HRESULT ScriptHost_Settings::Connect() {
  qv::CCriticalSectionGuard guard(m_lock);
  qv::CObjectPtr<qv::ISettingsManager> manager;
  // m_manager is replaced on success alone, so a failed repeat of Connect leaves an earlier
  // manager in use.
  const qv::Result result = m_loader.GetSettingsManager(manager.Receive());
  if (qv::Failed(result) || manager.Get() == nullptr) {
    QV_TRACE_ERROR(1, TEXT("the settings manager cannot be had: 0x%08x"), static_cast<unsigned>(result));
    return E_POINTER;
  }
  m_manager = manager;
  return S_OK;
}

void ScriptHost_Settings::SetSettingsManager(qv::ISettingsManager* manager) {
  qv::CCriticalSectionGuard guard(m_lock);
  m_manager = manager;
}

void ScriptHost_Settings::Uninitialize() {
  qv::CCriticalSectionGuard guard(m_lock);
  // An operation already under way holds its own reference from Manager() and finishes with it.
  m_manager.Release();
}

const std::set<qv::WString>& ScriptHost_Settings::GetAllowedRoots() {
  // Only the first root also opens the keys below it, through IsAllowedRoot; the other two are
  // accepted as whole keys and nothing longer.
  static const std::set<qv::WString> roots = {kOpenRoot, TEXT("Dynamic\\Wardnet\\Settings\\SUBMISSIONS"),
                                              TEXT("QEL\\Lockwell2\\Global")};
  return roots;
}

bool ScriptHost_Settings::IsAllowedRoot(const qv::WString& key) {
  if (GetAllowedRoots().count(key) != 0) return true;
  const qv::WStringView open(kOpenRoot);
  // The open root has 20 characters, so a key below it needs a backslash at index 20 and at least
  // 22 characters. "Dynamic\QEL\Settings\A" passes; the same key ending in the backslash, or
  // "Dynamic\QEL\SettingsA", does not.
  return key.size() > open.size() + 1 && key.compare(0, open.size(), open) == 0 && key[open.size()] == TEXT('\\');
}

qv::WString ScriptHost_Settings::GetUserSid() {
  CStringW sid;
  if (!qv::GetThreadUserSidString(sid)) return {};
  return qv::WString(sid.GetString(), static_cast<size_t>(sid.GetLength()));
}

// 0, false and "" count as usable. GetValues relies on this when it passes 0 or "" as a sample
// value.
bool ScriptHost_Settings::IsUsableJsonValue(const Json::Value& value) {
  if (value.isNull()) return false;
  if (value.isArray() || value.isObject()) return !value.empty();
  return true;
}

// Walks the part segment by segment and refuses the first bad one. A malformed segment answers
// E_ACCESSDENIED in "key" and E_INVALIDARG in "append_key"; another user's SID answers
// E_ACCESSDENIED in both. An empty part, a doubled backslash and a leading or trailing one each
// produce an empty segment and are refused.
HRESULT ScriptHost_Settings::CheckPathPart(const qv::WString& part, PathPart kind, qv::WString& sid) {
  const HRESULT malformed = kind == PathPart::Key ? E_ACCESSDENIED : E_INVALIDARG;
  size_t begin = 0;
  while (true) {
    // When no backslash is left, find gives npos and min turns it into the part's size. For "a\b"
    // the segments are 0 to 1 and 2 to 3, and end == 3 ends the loop.
    const size_t end = std::min(part.find(TEXT('\\'), begin), part.size());
    const qv::WStringView segment(part.data() + begin, end - begin);
    if (segment.empty() || segment == TEXT(".") || segment == TEXT("..") || segment.size() > kMaxSegmentLength) {
      return malformed;
    }
    for (WCHAR c : segment) {
      if (c < 0x20 || c == 0x7F || c == TEXT('/')) return malformed;
    }
    // The store folds case, so "s-1-..." names the same key as "S-1-...".
    if (segment.size() >= 4 && EqualsAsciiNoCase(segment.substr(0, 4), TEXT("S-1-"))) {
      // The SID is read on first need and handed back through the parameter, so BuildPath and a
      // later check reuse the same text.
      if (sid.empty()) sid = GetUserSid();
      if (sid.empty() || !EqualsAsciiNoCase(segment, sid)) {
        QV_TRACE_ERROR(2, TEXT("a settings path names another user's SID"));
        return E_ACCESSDENIED;
      }
    }
    if (end == part.size()) return S_OK;
    begin = end + 1;
  }
}

HRESULT ScriptHost_Settings::BuildPath(const Json::Value& request, bool readAppendKey, qv::WString& path) {
  RequestParam<qv::WString> key{"key"};
  if (!ReadStringParam(key, request)) {
    QV_TRACE_ERROR(3, TEXT("a settings request without a readable \"key\""));
    return E_INVALIDARG;
  }
  if (!IsAllowedRoot(key.value)) {
    QV_TRACE_ERROR(4, TEXT("the settings key %s is outside the allowed roots"), key.value.c_str());
    return E_ACCESSDENIED;
  }
  qv::WString sid;
  // The root test compares only the start of a key below the open root, so
  // "Dynamic\QEL\Settings\..\X" gets past it; this check then refuses the ".." segment. Both must
  // pass before the key becomes a path.
  HRESULT hr = CheckPathPart(key.value, PathPart::Key, sid);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(5, TEXT("the settings key %s is not a plain key path"), key.value.c_str());
    return hr;
  }
  path = key.value;
  RequestParam<bool> appendSid{"append_sid"};
  // Without a true "append_sid" the path is the key alone, and "append_key" is not looked at.
  if (!ReadBoolParam(appendSid, request) || !appendSid.value) return S_OK;
  if (sid.empty()) sid = GetUserSid();
  if (sid.empty()) {
    QV_TRACE_ERROR(6, TEXT("the user's SID cannot be read"));
    return E_FAIL;
  }
  path += TEXT('\\');
  path += sid;
  RequestParam<qv::WString> appendKey{"append_key"};
  // An "append_key" that is absent or not readable as text is left out without an error, and the
  // path ends with the SID. Increment passes false and never reads it.
  if (readAppendKey && ReadStringParam(appendKey, request)) {
    hr = CheckPathPart(appendKey.value, PathPart::AppendKey, sid);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(7, TEXT("the \"append_key\" of a settings request is not a plain key path"));
      return hr;
    }
    path += TEXT('\\');
    path += appendKey.value;
  }
  return S_OK;
}

void ScriptHost_Settings::SetResult(Json::Value& reply, Json::Value value) {
  if (reply.isObject()) reply["result"] = std::move(value);
}

// The element's "value" serves only as a sample of the wanted type: {"name":"Count","value":0}
// reads Count as a DWORD, and with "" it is read as a string. Elements with an unusable name or
// value, or a sample without a settings type, add nothing to the result.
void ScriptHost_Settings::GetValue(qv::ISettingsKey* key, const Json::Value& element, Json::Value& result) {
  const Json::Value& name = element["name"];
  const Json::Value& value = element["value"];
  if (!IsUsableJsonValue(name) || !IsUsableJsonValue(value)) return;
  const qv::WString valueName = ElementText(name);
  const std::string member = Utf8Text::FromWide(valueName);
  uint32_t dword = 0;
  switch (KindOf(value, &dword)) {
    case ValueKind::Dword: {
      uint32_t stored = 0;
      key->GetDWORD(valueName.c_str(), &stored);  // an unreadable value answers 0
      result[member] = static_cast<int32_t>(stored);
      break;
    }
    case ValueKind::String: {
      size_t characters = 0;
      // The first call, without a buffer, asks for the length and the second fetches the text. If
      // the second fails, the member is left out rather than answered as empty.
      qv::Result read = key->GetString(valueName.c_str(), nullptr, &characters);
      if (read == SR::BufferTooSmall && characters > 0) {
        qv::WString buffer(characters, TEXT('\0'));
        read = key->GetString(valueName.c_str(), buffer.data(), &characters);
        if (!qv::Failed(read)) result[member] = Utf8Text::FromWide(buffer.c_str());
      } else if (!qv::Failed(read)) {
        result[member] = "";
      }
      break;
    }
    case ValueKind::None:
      break;
  }
}

Json::Value ScriptHost_Settings::GetValues(qv::ISettingsKey* key, const Json::Value& values) {
  Json::Value result;  // null until a value is stored
  if (IsUsableJsonValue(values)) {
    for (const Json::Value& element : values) GetValue(key, element, result);
    return result;
  }
  // Reached when "values" is absent or an empty array: the key's own values are listed, and each
  // is then read by GetValue as if the request had named it.
  qv::CObjectPtr<qv::ISettingsValueEnum> list;
  qv::Result hr = key->EnumValues(list.Receive());
  int32_t count = 0;
  if (qv::Failed(hr) || list.Get() == nullptr || qv::Failed(hr = list->GetCount(&count))) {
    QV_TRACE_ERROR(8, TEXT("the values of a settings key cannot be listed: 0x%08x"), static_cast<unsigned>(hr));
    return result;
  }
  for (int32_t i = 0; i < count; ++i) {
    size_t characters = 0;
    uint32_t type = 0;
    qv::WString name;
    hr = list->GetItem(static_cast<uint32_t>(i), nullptr, &characters, &type);
    if (hr == SR::BufferTooSmall && characters > 0) {
      name.assign(characters, TEXT('\0'));
      hr = list->GetItem(static_cast<uint32_t>(i), name.data(), &characters, &type);
      // The buffer was sized by the reported length, so the name is cut at its first NUL;
      // otherwise padding would end up in the member name.
      name.resize(std::char_traits<WCHAR>::length(name.c_str()));
    }
    if (qv::Failed(hr)) continue;
    Json::Value element(Json::objectValue);
    element["name"] = Utf8Text::FromWide(name);
    if (type == qv::SETTINGS_TYPE_DWORD) {
      // This is a sample that makes GetValue read a DWORD, not the stored number. Values of types
      // other than DWORD and string are skipped.
      element["value"] = 0;
    } else if (type == qv::SETTINGS_TYPE_STRING) {
      element["value"] = "";
    } else {
      continue;
    }
    GetValue(key, element, result);
  }
  return result;
}

// S_OK means that a value was handed to the key, S_FALSE that there was nothing to write, and
// E_FAIL that the store refused it. Set counts only S_OK, so S_FALSE must not be tested with
// SUCCEEDED there.
HRESULT ScriptHost_Settings::PutValue(qv::ISettingsKey* key, const Json::Value& element) {
  const Json::Value& name = element["name"];
  const Json::Value& value = element["value"];
  if (!IsUsableJsonValue(name) || !IsUsableJsonValue(value)) return S_FALSE;
  const qv::WString valueName = ElementText(name);
  uint32_t dword = 0;
  qv::Result written = qv::Result::Ok;
  switch (KindOf(value, &dword)) {
    case ValueKind::Dword:
      written = key->SetDWORD(valueName.c_str(), dword);
      break;
    case ValueKind::String:
      written = key->SetString(valueName.c_str(), Utf8Text::ToWide(value.asString()).c_str());
      break;
    case ValueKind::None:
      return S_FALSE;  // no settings type: nothing to write
  }
  if (qv::Failed(written)) {
    QV_TRACE_ERROR(9, TEXT("the setting %s cannot be written: 0x%08x"), valueName.c_str(),
                   static_cast<unsigned>(written));
    return E_FAIL;
  }
  return S_OK;
}

// Returning a counted reference lets an operation work without holding m_lock, even if
// Uninitialize runs meanwhile.
qv::CObjectPtr<qv::ISettingsManager> ScriptHost_Settings::Manager() {
  qv::CCriticalSectionGuard guard(m_lock);
  return m_manager;
}

bool ScriptHost_Settings::HoldsNul(const Json::Value& value) {
  return value.isString() && value.asString().find('\0') != std::string::npos;
}

// Runs before the key is opened, so a refused request changes nothing. Get checks names only,
// because its values are mere type samples; Set also checks the texts it is about to store.
HRESULT ScriptHost_Settings::CheckValueTexts(const Json::Value& values, bool withStrings) {
  if (!IsUsableJsonValue(values)) return S_OK;
  for (const Json::Value& element : values) {
    // The store takes names and texts up to their first NUL: "a\u0000b" would be "a".
    if (HoldsNul(element["name"]) || (withStrings && HoldsNul(element["value"]))) {
      QV_TRACE_ERROR(22, TEXT("a settings request with a NUL inside a value name or text"));
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

// Callers recognise a missing "values" by this object's address, so it must stay one single
// instance. An empty array in the request has another address and counts as present.
const Json::Value& ScriptHost_Settings::NoValues() {
  static const Json::Value none(Json::arrayValue);
  return none;
}

const Json::Value& ScriptHost_Settings::ValuesOf(const Json::Value& request) {
  const Json::Value* values = JsonMember::Find(request, "values");
  return values != nullptr && values->isArray() ? *values : NoValues();
}

HRESULT ScriptHost_Settings::Get(const Json::Value& request, Json::Value& reply) {
  HRESULT hr = E_FAIL;
  qv::WString path;
  const qv::CObjectPtr<qv::ISettingsManager> manager = Manager();
  if (!manager) {
    hr = E_POINTER;
  } else if (HRESULT built = BuildPath(request, true, path); FAILED(built)) {
    hr = built;
  } else {
    const Json::Value& values = ValuesOf(request);
    if (&values == &NoValues()) QV_TRACE_WARNING(10, TEXT("a settings read without \"values\" reads the whole key"));
    hr = CheckValueTexts(values, false);
    if (SUCCEEDED(hr)) {
      qv::CObjectPtr<qv::ISettingsKey> key;
      const qv::Result created = manager->CreateKey(path.c_str(), key.Receive());
      if (qv::Failed(created) || !key) {
        QV_TRACE_ERROR(11, TEXT("the settings key %s cannot be opened: 0x%08x"), path.c_str(),
                       static_cast<unsigned>(created));
        hr = E_FAIL;
      } else {
        // GetValues finishes before SetResult touches the reply. That order matters when request
        // and reply are one object, since values points into the request.
        SetResult(reply, GetValues(key.Get(), values));
        hr = S_OK;
      }
    }
  }
  ScriptManager::SetErrorCode(reply, hr);
  return hr;
}

HRESULT ScriptHost_Settings::Set(const Json::Value& request, Json::Value& reply) {
  HRESULT hr = E_FAIL;
  qv::WString path;
  const qv::CObjectPtr<qv::ISettingsManager> manager = Manager();
  const Json::Value& values = ValuesOf(request);
  if (!manager) {
    hr = E_POINTER;
  } else if (!JsonMember::Find(request, "key") || &values == &NoValues()) {
    // "key" is read first; without it, or without an array of values, the request is refused.
    QV_TRACE_ERROR(12, TEXT("a settings write without \"key\" or an array of \"values\""));
    // An empty "values" array is not caught here: it goes on to the loop below, writes nothing and
    // ends as E_FAIL.
    hr = E_INVALIDARG;
  } else if (HRESULT built = BuildPath(request, true, path); FAILED(built)) {
    hr = built;
  } else if (HRESULT checked = CheckValueTexts(values, true); FAILED(checked)) {
    hr = checked;
  } else {
    qv::CObjectPtr<qv::ISettingsKey> key;
    const qv::Result created = manager->CreateKey(path.c_str(), key.Receive());
    if (qv::Failed(created) || !key) {
      QV_TRACE_ERROR(13, TEXT("the settings key %s cannot be opened: 0x%08x"), path.c_str(),
                     static_cast<unsigned>(created));
    } else {
      // Only a value that was written counts: a request of values without a settings type
      // stores nothing and must not be answered as stored.
      size_t written = 0;
      // One failed or skipped element does not stop the others: of three elements with one null
      // value and one refused by the store, the third is still committed and the answer is S_OK.
      for (const Json::Value& element : values) {
        if (PutValue(key.Get(), element) == S_OK) ++written;
      }
      if (written == 0) {
        QV_TRACE_ERROR(14, TEXT("a settings write with nothing written"));
      } else if (const qv::Result committed = Commit(manager.Get(), key.Get()); qv::Failed(committed)) {
        QV_TRACE_ERROR(15, TEXT("the settings key %s cannot be committed: 0x%08x"), path.c_str(),
                       static_cast<unsigned>(committed));
      } else {
        // The values are read back from the key, so the reply shows what the key holds rather than
        // what was sent.
        SetResult(reply, GetValues(key.Get(), values));
        hr = S_OK;
      }
    }
  }
  ScriptManager::SetErrorCode(reply, hr);
  return hr;
}

// Waits while an increment is between its read and its commit. Increment already holds m_writeLock
// and therefore calls CommitKey itself.
qv::Result ScriptHost_Settings::Commit(qv::ISettingsManager* manager, qv::ISettingsKey* key) {
  qv::CCriticalSectionGuard writes(m_writeLock);
  return manager->CommitKey(key);
}

HRESULT ScriptHost_Settings::Increment(const Json::Value& request, Json::Value& reply) {
  HRESULT hr = E_FAIL;
  qv::WString path;
  const qv::CObjectPtr<qv::ISettingsManager> manager = Manager();
  RequestParam<qv::WString> name{"name"};
  // The step stays 1 when the request has no "value"; a "value" that is present but unreadable is
  // refused below instead of falling back to 1.
  RequestParam<int32_t> step{"value", 1};
  if (!manager) {
    hr = E_POINTER;
  } else if (HRESULT built = BuildPath(request, false, path); FAILED(built)) {
    hr = built;
  } else if (!ReadStringParam(name, request)) {
    QV_TRACE_ERROR(16, TEXT("a settings increment without a readable \"name\""));
    hr = E_INVALIDARG;
  } else if (name.value.find(TEXT('\0')) != qv::WString::npos) {
    QV_TRACE_ERROR(23, TEXT("a settings increment with a NUL inside its \"name\""));
    hr = E_INVALIDARG;
  } else if (JsonMember::Find(request, "value") != nullptr && !ReadIntParam(step, request)) {
    // Counting by a step nobody asked for would write a wrong value.
    QV_TRACE_ERROR(17, TEXT("a settings increment with an unreadable \"value\""));
    hr = E_INVALIDARG;
  } else {
    qv::CObjectPtr<qv::ISettingsKey> key;
    const qv::Result created = manager->CreateKey(path.c_str(), key.Receive());
    // Read, add and commit as one write, so that no other write of this bridge comes between.
    qv::CCriticalSectionGuard writes(m_writeLock);
    uint32_t current = 0;
    qv::Result read = qv::Result::Ok;
    if (qv::Failed(created) || !key) {
      QV_TRACE_ERROR(18, TEXT("the settings key %s cannot be opened: 0x%08x"), path.c_str(),
                     static_cast<unsigned>(created));
    } else if (read = key->GetDWORD(name.value.c_str(), &current); qv::Failed(read) && read != SR::NotFound) {
      QV_TRACE_ERROR(19, TEXT("the counter %s cannot be read: 0x%08x"), name.value.c_str(),
                     static_cast<unsigned>(read));
    } else {
      if (qv::Failed(read)) current = 0;  // a counter not yet set starts at 0
      // Unsigned addition makes negative steps work by wrapping: 5 with step -1 is 5 + 0xFFFFFFFF
      // = 4. It also wraps at the ends, so 0 with step -1 becomes 0xFFFFFFFF, which Get answers as
      // -1.
      const uint32_t next = current + static_cast<uint32_t>(step.value);
      if (qv::Failed(key->SetDWORD(name.value.c_str(), next))) {
        QV_TRACE_ERROR(20, TEXT("the counter %s cannot be written"), name.value.c_str());
      } else if (qv::Failed(manager->CommitKey(key.Get()))) {
        QV_TRACE_ERROR(21, TEXT("the settings key %s cannot be committed"), path.c_str());
      } else {
        hr = S_OK;
      }
    }
  }
  ScriptManager::SetErrorCode(reply, hr);
  return hr;
}
