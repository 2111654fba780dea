// The companion services' records in the user's data folder: counters summed per source, key,
// date and action, and a journal of every accepted command.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include "qvWString.h"

struct sqlite3;

namespace companion {

class CCompanionStore {
 public:
  ~CCompanionStore();
  // The store file "companion.sqlite" in `folder` (0600), made when missing.
  bool Open(const std::string& folder);
  bool AddCounter(const qv::WString& source, const qv::WString& key, uint32_t date, uint32_t action, uint32_t value);
  bool Journal(const std::string& service, const std::string& detail);
  // Every counter and journal line as text, one a line.
  std::string Dump();

 private:
  bool Exec(const char* sql);

  std::mutex m_lock;
  sqlite3* m_db = nullptr;
};

std::string Utf8(const qv::WString& text);
// The folder of the store: the user's data folder, UTF-8.
std::string DataFolder();
// Ends this process with the one that started it, however that one ends, through `stopEvent` or
// the console control handler; false when the starter has ended already.
bool EndWithOwner(HANDLE stopEvent);

}  // namespace companion
