/*
 * Keeps one key's unsaved writes in memory and answers reads from them first, then from the store.
 * Each typed setter turns its argument into bytes for Write, which only files a pending change;
 * each typed getter goes through Read, which checks the type, and then decodes the bytes. Commit
 * is what sends the pending changes to the store, in one call. The cached id, the pending map and
 * the subkey list share m_lock, which is not held while the store is called. The value enumerator
 * at the end is a fixed snapshot and needs no lock.
 */
#include "SettingsKey.h"

#include <cstdint>
#include <cstring>

#include "qvSiblingModule.h"
#include "qvWString.h"

namespace qvset {

namespace {

// A null name and an empty one address the same value.
qv::WString NameOf(const WCHAR* valueName) { return valueName == nullptr ? qv::WString() : valueName; }

// A null pointer is fine as long as size is 0, a pair that SetBinary lets through.
std::vector<uint8_t> BytesOf(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

qv::Result CopyText(const qv::WString& text, WCHAR* buffer, size_t* characters) {
  if (characters == nullptr) return qv::Result::InvalidArgument;
  // Counted in characters with the terminator: "abc" needs 4, so a capacity of 3 gives
  // BufferTooSmall with 4 written back, and a capacity of 4 gives the text and 4 again. A null
  // buffer asks for the size alone.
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

// The initializers read m_store and not the parameter, which has been moved from by then; this
// relies on m_store being declared before m_writable. A read-only store makes the key read-only
// whatever the caller asked for.
CSettingsKey::CSettingsKey(std::shared_ptr<CSettingsStore> store, qv::WString path, bool writable, int64_t id)
    : m_store(std::move(store)), m_path(std::move(path)), m_writable(writable && !m_store->IsReadOnly()), m_id(id) {}

qv::Result CSettingsKey::FindId(int64_t& id) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    id = m_id;
  }
  // The lock is free during the lookup, so two threads may both ask the store; they get the same
  // number, since a key's id never changes.
  if (id != 0) return qv::Result::Ok;
  qv::Result result = m_store->FindKey(m_path, id);
  // A failure leaves m_id at 0, so a key that is created later is still found by the next call.
  if (qv::Succeeded(result)) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_id = id;
  }
  return result;
}

qv::Result CSettingsKey::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_ISettingsKey) {
    return qv::AnswerInterface(static_cast<qv::ISettingsKey*>(this), out);
  }
  if (interfaceId == qv::IID_ISettingsReadKey) {
    return qv::AnswerInterface(static_cast<qv::ISettingsReadKey*>(this), out);
  }
  // Gives the CSettingsKey pointer itself, because the asker casts the void pointer straight back
  // to that class. The address of a base can differ when there are several, so a base pointer
  // would not do here.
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
    std::vector<qv::WString> subkeys;
    int64_t id = 0;
    qv::Result result = FindId(id);
    // Lists afresh on each call and keeps the names for EnumSubkey, so a caller that wants current
    // names asks for the count first.
    if (qv::Succeeded(result)) result = m_store->ListSubkeys(id, subkeys);
    if (result == qv::SettingsResult::NotFound) result = qv::Result::Ok;  // an absent key has none
    std::lock_guard<std::mutex> guard(m_lock);
    // A failed listing clears the flag too, so that EnumSubkey does not go on with an older list.
    m_haveSubkeys = qv::Succeeded(result);
    if (m_haveSubkeys) {
      m_subkeys = std::move(subkeys);
      *count = static_cast<uint32_t>(m_subkeys.size());
    }
    return result;
  });
}

qv::Result CSettingsKey::EnumSubkey(uint32_t index, WCHAR* name, size_t* characters) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    bool have = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      have = m_haveSubkeys;
    }
    // Enumerating without asking for the count loads the list here. m_lock must be free at this
    // point: GetSubkeyCount takes it, and one thread cannot take a std::mutex twice.
    if (!have) {
      uint32_t count = 0;
      qv::Result result = GetSubkeyCount(&count);
      if (qv::Failed(result)) return result;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_subkeys.size()) return qv::SettingsResult::NotFound;
    return CopyText(m_subkeys[index], name, characters);
  });
}

qv::Result CSettingsKey::Read(const WCHAR* valueName, uint32_t type, StoredValue& out) {
  qv::WString name = NameOf(valueName);
  bool pending = false;
  {
    // The pending writes are searched before the store. Commit removes an entry only after the
    // store has taken it, so a value just gone from the map is already stored; the opposite order
    // could miss it in both places.
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_pending.find(FoldName(name));
    if (found != m_pending.end()) {
      out = found->second.change.value;
      pending = true;
    }
  }
  if (!pending) {
    int64_t id = 0;
    qv::Result result = FindId(id);
    if (qv::Succeeded(result)) result = m_store->ReadValue(id, name, out);
    if (qv::Failed(result)) return result;
  }
  // A pending value hides the stored one even when the types differ: after SetString on a name,
  // GetDWORD gives TypeMismatch although the store may still hold a DWORD.
  return out.type == type ? qv::Result::Ok : qv::SettingsResult::TypeMismatch;
}

qv::Result CSettingsKey::Write(const WCHAR* valueName, uint32_t type, std::vector<uint8_t> data) {
  if (!m_writable) return qv::Result::AccessDenied;
  // The store counts a value's bytes in an int.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return qv::Result::InvalidArgument;
  qv::WString name = NameOf(valueName);
  std::lock_guard<std::mutex> guard(m_lock);
  // A second write to the name, in any ASCII case, replaces the first, keeps the newer spelling
  // and takes a new serial, by which Commit notices it.
  m_pending[FoldName(name)] = Pending{Change{name, {type, std::move(data)}}, ++m_serial};
  return qv::Result::Ok;
}

qv::Result CSettingsKey::GetDWORD(const WCHAR* valueName, uint32_t* value) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (value == nullptr) return qv::Result::InvalidArgument;
    StoredValue stored;
    qv::Result result = Read(valueName, qv::SETTINGS_TYPE_DWORD, stored);
    if (qv::Failed(result)) return result;
    // The stored type does not guarantee the length, and the four indexes below depend on it.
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
    // The division rounds down, so an odd last byte is dropped: with a WCHAR of 2 bytes, 7 bytes
    // give 3 characters.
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
    // Lowest byte first whatever the machine's own order, as GetDWORD expects: 0x12345678 becomes
    // 78 56 34 12.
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
    // Unlike the IString form, this one does not cut the text at an embedded terminator.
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
    // The terminator is not stored: the getters take the length from the byte count, and CopyText
    // adds the terminator again.
    return Write(valueName, qv::SETTINGS_TYPE_STRING, BytesOf(value.data(), value.size() * sizeof(WCHAR)));
  });
}

qv::Result CSettingsKey::GetBinary(const WCHAR* valueName, BYTE* buffer, size_t* bytes) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (bytes == nullptr) return qv::Result::InvalidArgument;
    StoredValue stored;
    qv::Result result = Read(valueName, qv::SETTINGS_TYPE_BINARY, stored);
    if (qv::Failed(result)) return result;
    // The capacity is saved before the real size overwrites it, and the size is reported whether
    // or not the bytes fit: 10 bytes with a capacity of 4 give BufferTooSmall and 10.
    size_t capacity = *bytes;
    *bytes = stored.data.size();
    // An empty value succeeds even with a null buffer.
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
    // Keyed by folded name, so a stored "Width" and a pending "width" make one entry; the key also
    // sets the order of the result.
    std::map<qv::WString, CSettingsValueEnum::Item> merged;
    int64_t id = 0;
    qv::Result result = FindId(id);
    if (qv::Succeeded(result)) result = m_store->ListValues(id, stored);
    // A key that is not committed yet has no stored values but may have pending ones, so NotFound
    // goes on with an empty list.
    if (qv::Failed(result) && result != qv::SettingsResult::NotFound) return result;
    for (const NamedValue& value : stored) merged[FoldName(value.name)] = {value.name, value.value.type};
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The pending writes go in second, so that their spelling and type win.
      for (const auto& [folded, pending] : m_pending) merged[folded] = {pending.change.name, pending.change.value.type};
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
    std::vector<Change> changes;
    std::vector<std::pair<qv::WString, uint64_t>> taken;  // folded name and serial of each change
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (const auto& [folded, pending] : m_pending) {
        // Copied and not moved, so that reads still find the changes while the store works and a
        // failed commit loses none of them.
        changes.push_back(pending.change);
        taken.emplace_back(folded, pending.serial);
      }
    }
    int64_t id = 0;
    // An empty list of changes is sent as well, which is how a key without values comes to exist.
    qv::Result result = m_store->Commit(m_path, changes, id);
    if (qv::Succeeded(result)) {
      std::lock_guard<std::mutex> guard(m_lock);
      for (const auto& [folded, serial] : taken) {
        auto found = m_pending.find(folded);
        // A name taken with serial 5 and written again as 6 during the commit no longer matches,
        // so the newer value stays for the next commit.
        if (found != m_pending.end() && found->second.serial == serial) m_pending.erase(found);
      }
      m_id = id;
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
    // The type is given even when the name does not fit, so one call can fetch both the type and
    // the size needed.
    if (type != nullptr) *type = m_items[index].type;
    return CopyText(m_items[index].name, name, characters);
  });
}

}  // namespace qvset
