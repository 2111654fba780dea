#include "SettingsKey.h"

#include <cstdint>
#include <cstring>

#include "qvSiblingModule.h"
#include "qvWString.h"

namespace qvset {

namespace {

qv::WString NameOf(const WCHAR* valueName) { return valueName == nullptr ? qv::WString() : valueName; }

std::vector<uint8_t> BytesOf(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

qv::Result CopyText(const qv::WString& text, WCHAR* buffer, size_t* characters) {
  if (characters == nullptr) return qv::Result::InvalidArgument;
  size_t needed = text.size() + 1;
  if (buffer == nullptr || *characters < needed) {
    *characters = needed;
    return qv::SettingsResult::BufferTooSmall;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
  buffer[text.size()] = 0;
  *characters = needed;
  return qv::Result::Ok;
}

CSettingsKey::CSettingsKey(std::shared_ptr<CSettingsStore> store, qv::WString path, bool writable)
    : m_store(std::move(store)), m_path(std::move(path)), m_writable(writable && !m_store->IsReadOnly()) {}

qv::Result CSettingsKey::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_ISettingsKey) {
    return qv::AnswerInterface(static_cast<qv::ISettingsKey*>(this), out);
  }
  if (interfaceId == qv::IID_ISettingsReadKey) {
    return qv::AnswerInterface(static_cast<qv::ISettingsReadKey*>(this), out);
  }
  if (interfaceId == IID_CSettingsKey) {
    AddRef();
    *out = this;
    return qv::Result::Ok;
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CSettingsKey::GetSubkeyCount(uint32_t* count) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (count == nullptr) return qv::Result::InvalidArgument;
    std::lock_guard<std::mutex> guard(m_lock);
    qv::Result result = m_store->ListSubkeys(m_path, m_subkeys);
    m_haveSubkeys = qv::Succeeded(result);
    if (m_haveSubkeys) *count = static_cast<uint32_t>(m_subkeys.size());
    return result;
  });
}

qv::Result CSettingsKey::EnumSubkey(uint32_t index, WCHAR* name, size_t* characters) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_haveSubkeys) {
      qv::Result result = m_store->ListSubkeys(m_path, m_subkeys);
      if (qv::Failed(result)) return result;
      m_haveSubkeys = true;
    }
    if (index >= m_subkeys.size()) return qv::SettingsResult::NotFound;
    return CopyText(m_subkeys[index], name, characters);
  });
}

qv::Result CSettingsKey::Read(const WCHAR* valueName, uint32_t type, StoredValue& out) {
  qv::WString name = NameOf(valueName);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto pending = m_pending.find(FoldName(name));
    if (pending != m_pending.end()) {
      out = pending->second.value;
    } else {
      qv::Result result = m_store->ReadValue(m_path, name, out);
      if (qv::Failed(result)) return result;
    }
  }
  return out.type == type ? qv::Result::Ok : qv::SettingsResult::TypeMismatch;
}

qv::Result CSettingsKey::Write(const WCHAR* valueName, uint32_t type, std::vector<uint8_t> data) {
  if (!m_writable) return qv::Result::AccessDenied;
  // The store counts a value's bytes in an int.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return qv::Result::InvalidArgument;
  qv::WString name = NameOf(valueName);
  std::lock_guard<std::mutex> guard(m_lock);
  m_pending[FoldName(name)] = Change{name, {type, std::move(data)}};
  return qv::Result::Ok;
}

qv::Result CSettingsKey::GetDWORD(const WCHAR* valueName, uint32_t* value) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (value == nullptr) return qv::Result::InvalidArgument;
    StoredValue stored;
    qv::Result result = Read(valueName, qv::SETTINGS_TYPE_DWORD, stored);
    if (qv::Failed(result)) return result;
    if (stored.data.size() != 4) return qv::SettingsResult::Corrupt;
    *value = static_cast<uint32_t>(stored.data[0]) | static_cast<uint32_t>(stored.data[1]) << 8 |
             static_cast<uint32_t>(stored.data[2]) << 16 | static_cast<uint32_t>(stored.data[3]) << 24;
    return qv::Result::Ok;
  });
}

qv::Result CSettingsKey::GetString(const WCHAR* valueName, qv::IString** out) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    StoredValue stored;
    qv::Result result = Read(valueName, qv::SETTINGS_TYPE_STRING, stored);
    if (qv::Failed(result)) return result;
    qv::WString text(stored.data.size() / sizeof(WCHAR), TEXT('\0'));
    std::memcpy(text.data(), stored.data.data(), text.size() * sizeof(WCHAR));
    text = text.c_str();  // up to the first terminator
    qv::IString* made = qv::CStringImpl::CreateW(text.c_str());
    if (made == nullptr) return qv::Result::OutOfMemory;
    *out = made;
    return qv::Result::Ok;
  });
}

qv::Result CSettingsKey::SetDWORD(const WCHAR* valueName, uint32_t value) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    std::vector<uint8_t> data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Write(valueName, qv::SETTINGS_TYPE_DWORD, std::move(data));
  });
}

qv::Result CSettingsKey::GetString(const WCHAR* valueName, WCHAR* buffer, size_t* characters) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (characters == nullptr) return qv::Result::InvalidArgument;
    StoredValue stored;
    qv::Result result = Read(valueName, qv::SETTINGS_TYPE_STRING, stored);
    if (qv::Failed(result)) return result;
    qv::WString text(stored.data.size() / sizeof(WCHAR), TEXT('\0'));
    // An empty stored text has no bytes to copy (and may have no buffer at all).
    if (!text.empty()) std::memcpy(text.data(), stored.data.data(), text.size() * sizeof(WCHAR));
    return CopyText(text, buffer, characters);
  });
}

qv::Result CSettingsKey::SetString(const WCHAR* valueName, const WCHAR* text) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (text == nullptr) return qv::Result::InvalidArgument;
    qv::WString value(text);
    return Write(valueName, qv::SETTINGS_TYPE_STRING, BytesOf(value.data(), value.size() * sizeof(WCHAR)));
  });
}

qv::Result CSettingsKey::GetBinary(const WCHAR* valueName, BYTE* buffer, size_t* bytes) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (bytes == nullptr) return qv::Result::InvalidArgument;
    StoredValue stored;
    qv::Result result = Read(valueName, qv::SETTINGS_TYPE_BINARY, stored);
    if (qv::Failed(result)) return result;
    size_t capacity = *bytes;
    *bytes = stored.data.size();
    if ((buffer == nullptr && !stored.data.empty()) || capacity < stored.data.size())
      return qv::SettingsResult::BufferTooSmall;
    if (!stored.data.empty()) std::memcpy(buffer, stored.data.data(), stored.data.size());
    return qv::Result::Ok;
  });
}

qv::Result CSettingsKey::SetBinary(const WCHAR* valueName, const BYTE* data, size_t bytes) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (data == nullptr && bytes != 0) return qv::Result::InvalidArgument;
    return Write(valueName, qv::SETTINGS_TYPE_BINARY, BytesOf(data, bytes));
  });
}

qv::Result CSettingsKey::EnumValues(qv::ISettingsValueEnum** out) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    std::vector<NamedValue> stored;
    std::map<qv::WString, CSettingsValueEnum::Item> merged;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      qv::Result result = m_store->ListValues(m_path, stored);
      if (qv::Failed(result)) return result;
      for (const NamedValue& value : stored) merged[FoldName(value.name)] = {value.name, value.value.type};
      for (const auto& [folded, change] : m_pending) merged[folded] = {change.name, change.value.type};
    }
    std::vector<CSettingsValueEnum::Item> items;
    for (auto& entry : merged) items.push_back(std::move(entry.second));
    auto* values = new CSettingsValueEnum(std::move(items));
    return qv::AnswerInterface(static_cast<qv::ISettingsValueEnum*>(values), reinterpret_cast<void**>(out));
  });
}

qv::Result CSettingsKey::Commit() {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (!m_writable) return qv::Result::AccessDenied;
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Change> changes;
    for (const auto& entry : m_pending) changes.push_back(entry.second);
    qv::Result result = m_store->Commit(m_path, changes);
    if (qv::Succeeded(result)) {
      m_pending.clear();
      m_haveSubkeys = false;
    }
    return result;
  });
}

qv::Result CSettingsValueEnum::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_ISettingsValueEnum) {
    return qv::AnswerInterface(static_cast<qv::ISettingsValueEnum*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CSettingsValueEnum::GetCount(int32_t* count) {
  if (count == nullptr) return qv::Result::InvalidArgument;
  *count = static_cast<int32_t>(m_items.size());
  return qv::Result::Ok;
}

qv::Result CSettingsValueEnum::GetItem(uint32_t index, WCHAR* name, size_t* characters, uint32_t* type) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (index >= m_items.size()) return qv::SettingsResult::NotFound;
    if (type != nullptr) *type = m_items[index].type;
    return CopyText(m_items[index].name, name, characters);
  });
}

}  // namespace qvset
