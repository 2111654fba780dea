// One child process of a test with pipes on its standard input and output; its traces go to a
// file. The child gets no folder variable (QV_*) of the test's, so it runs on the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace programs {

inline constexpr int kBoundMs = 20000;  // generous: the machine is shared

class CChild {
 public:
  CChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
         const std::filesystem::path& traceFile, std::vector<std::string> extraEnv = {});
  ~CChild();
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  bool Started() const;
  // The child's process id (0 when it did not start).
  unsigned long ProcessId() const;

  bool WriteRaw(const std::string& bytes);
  static std::string Frame(const std::string& text);
  bool WriteFrame(const std::string& text) { return WriteRaw(Frame(text)); }
  void CloseInput();

  // Reads exactly `size` bytes of standard output within the bound.
  bool ReadExactly(char* buffer, size_t size, int boundMs = kBoundMs);
  // The next frame on standard output; false when none came within the bound.
  bool ReadFrame(std::string& text, int boundMs = kBoundMs);
  // True when standard output ends (the child closed it or ended) within the bound.
  bool OutputEnds(int boundMs = kBoundMs);

  // The exit code (128 + the signal that ended it, where signals end processes), or -1 when it
  // still ran after the bound.
  int WaitForExit(int boundMs = kBoundMs);
  // Sends a signal (SIGTERM, SIGINT); on Windows, which has none, Ctrl+C on the child's console.
  void Signal(int signal);

 private:
  struct CState;
  std::unique_ptr<CState> m_state;
};

// A frame as the browser writes it: a 32-bit length in native byte order, then the text.
inline std::string CChild::Frame(const std::string& text) {
  uint32_t length = static_cast<uint32_t>(text.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

inline bool CChild::ReadFrame(std::string& text, int boundMs) {
  uint32_t length = 0;
  if (!ReadExactly(reinterpret_cast<char*>(&length), sizeof length, boundMs)) return false;
  text.assign(length, '\0');
  return ReadExactly(text.data(), length, boundMs);
}

// Sets a variable of the test's own environment, which its children inherit.
void SetTestVariable(const std::string& name, const std::string& value);

}  // namespace programs
