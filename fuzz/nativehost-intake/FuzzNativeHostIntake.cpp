// The plug-in's intake of a host's key-2 bytes: the greeting test, the parse and the "windowId"
// reading, as the delivering thread runs them. Nothing may crash, hang or leak, and what the
// one-pass check is sure of the reader must take, with the same window and as the same kind of
// answer or none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "UserSessionChromePlugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The channel's string object ends at the first zero byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  if (UserSessionChromePlugin::IsGreeting(text)) return 0;
  uint32_t plainWindow = 0;
  JsonObjectScan::TopLevel top;
  const auto intake = UserSessionChromePlugin::ScanIntake(text, top, plainWindow);
  const bool plain = intake != UserSessionChromePlugin::Intake::Reader;
  Json::Value message;
  if (FAILED(UserSessionChromePlugin::ParsePayload(text, message))) {
    if (plain) __builtin_trap();
    return 0;
  }
  uint32_t windowId = 0;
  const HRESULT read = UserSessionChromePlugin::ReadWindowId(message, windowId);
  if (plain && (FAILED(read) || windowId != plainWindow ||
                UserSessionChromePlugin::IsAnswer(message) != (intake == UserSessionChromePlugin::Intake::Answer)))
    __builtin_trap();
  return 0;
}
