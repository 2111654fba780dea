// The browser's side of the native-messaging host: Chromium's framing on standard input and
// output (a 32-bit length in native byte order, then UTF-8 JSON) and the checks every frame
// passes before it is relayed.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "JsonObjectScan.h"

namespace nmh {

// Longest frame taken from the browser; a longer one is read to its end and dropped.
inline constexpr DWORD MAX_FRAME_FROM_BROWSER = 8u * 1024u * 1024u;
// Longest frame written to the browser: Chromium closes the port on a longer one.
inline constexpr DWORD MAX_FRAME_TO_BROWSER = 1024u * 1024u;

// The greetings a host posts on the channel when it connects and when it ends.
inline constexpr const char* GREETING_HELLO = "nmhhello";
inline constexpr const char* GREETING_GOODBYE = "goodbye";
// Written to the browser by the host itself after a reconnection that followed dropped frames.
inline constexpr const char* RECONNECT_NOTICE = "{\"callerId\":\"servicePluginReconnect\"}";

// The first argument Chromium passes: "chrome-extension://" + 32 letters a to p + "/".
bool IsCallerOrigin(std::string_view argument);

// Whether a text may travel as an extension message: valid UTF-8 without a zero byte (the
// channel's string object ends at one) whose JSON is an object. Never throws. A thread that checks
// message after message keeps its scratch.
bool IsExtensionMessage(std::string_view text, JsonObjectScan::Scratch& scratch);
bool IsExtensionMessage(std::string_view text);
// The bridge's one-pass scan of the text: true when it is sure.
bool IsPlainJsonObject(std::string_view text, JsonObjectScan::Scratch& scratch);
bool IsPlainJsonObject(std::string_view text);
// The same verdict from the bridge's reader, a tree built and dropped: what IsExtensionMessage asks
// when its one-pass scan is not sure.
bool IsReaderObject(std::string_view text);

// Chromium's frame: the length in native byte order, then the text; into `frame`, whose room is kept.
std::string EncodeFrame(std::string_view text);
void EncodeFrame(std::string_view text, std::string& frame);

// Where frames are read from: false when the stream has ended or broken.
class IByteSource {
 public:
  virtual bool Read(void* buffer, DWORD size, DWORD* read) = 0;

 protected:
  ~IByteSource() = default;
};

// Reads one frame after the other from a byte source.
class CFrameReader {
 public:
  enum class Outcome {
    Frame,     // a whole frame, not yet checked
    TooLarge,  // a frame over MAX_FRAME_FROM_BROWSER, read to its end and kept nowhere
    Ended,     // the stream ended, also in the middle of a frame
  };

  explicit CFrameReader(IByteSource& source) : m_source(source) {}

  // The next frame's text into `frame` (Frame), else what happened.
  Outcome Next(std::string& frame);
  // The length that the last frame announced.
  DWORD LastLength() const { return m_length; }

 private:
  bool ReadExactly(void* buffer, DWORD size);

  IByteSource& m_source;
  DWORD m_length = 0;
};

}  // namespace nmh
