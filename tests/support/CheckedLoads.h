// How often a module was checked and loaded, read from the loaders' traces: a path that runs per
// request must not check the same module again on every call.
#pragma once

#include <qvplatform/trace.h>

#include <string>

namespace testsupport {

// Loads of a module whose path holds `name` while `capture` (information level) lived.
inline size_t CheckedLoads(const qvp::CTraceCapture& capture, const std::string& name) {
  size_t count = 0;
  for (const qvp::TraceRecord& record : capture.Records())
    if (record.text.find(name) != std::string::npos && record.text.find("checked and loaded") != std::string::npos)
      ++count;
  return count;
}

}  // namespace testsupport
