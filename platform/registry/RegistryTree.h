// The registry's keys and values in memory, and their ".reg" text form.
#pragma once

#include <qvplatform/registry.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvp::reg {

struct CRegValue {
  std::u16string m_name;
  DWORD m_type = REG_NONE;
  std::vector<BYTE> m_data;
  // A cheap digest of the name's upper-case form, taken on the first look-up (0: not taken yet).
  uint32_t m_nameKey = 0;
};

struct CRegKey {
  std::u16string m_name;
  CRegKey* m_parent = nullptr;
  bool m_volatile = false;
  bool m_deleted = false;
  FILETIME m_lastWrite{};
  std::vector<CRegValue> m_values;                            // in the order they were set
  std::map<std::u16string, std::shared_ptr<CRegKey>> m_keys;  // by upper-case name
  // Where each value stood when last looked for, one slot per name digest (its low bits), holding
  // the index plus one: a hint checked on every use, so that a change of m_values anywhere costs
  // no more than a search. Its size is a power of two, at least twice the values'.
  std::vector<uint32_t> m_valueHints;

  CRegValue* FindValue(const char16_t* name, size_t length);
  CRegValue* FindValue(const std::u16string& name) { return FindValue(name.data(), name.size()); }
  CRegKey* FindKey(const std::u16string& name) const;
  // The sub-key of that name, created (not volatile) when missing.
  CRegKey* AddKey(const std::u16string& name);
};

std::u16string Fold(const std::u16string& name);

// Parses a hive file (UTF-16 LE with byte-order mark, or UTF-8) into root, whose m_name is the
// hive's name ("HKEY_LOCAL_MACHINE"); an empty m_name takes the hive of the first key line.
// Nothing is kept on failure; error tells the line and the fault.
bool ParseRegFile(const void* data, size_t size, CRegKey& root, std::string& error);
// The file text of a hive (volatile keys left out), without the byte-order mark.
std::u16string FormatRegFile(const CRegKey& root);

}  // namespace qvp::reg
