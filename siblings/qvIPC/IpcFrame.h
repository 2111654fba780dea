// The wire format of a channel: length-prefixed frames carrying a saved collection.
//
// A frame: a little-endian u32 length of what follows, then the header (kind byte, three zero
// bytes, the message type GUID, a u64 request id, an i32 result), then the payload: nothing, or
// the collection's class id followed by the collection as the archive saves it. A frame is at
// most 16 MiB with its length.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvMemoryStreamImpl.h"
#include "qvObject.h"

namespace qvipc {

enum class FrameKind : uint8_t { Handshake = 1, Post = 2, Request = 3, Reply = 4 };

inline constexpr uint32_t FRAME_HEADER_SIZE = 32;
inline constexpr uint32_t MAX_FRAME_SIZE = 16u << 20;
inline constexpr uint64_t PROTOCOL_VERSION = 1;
// {6F1D2B84-93A7-4E0C-B5D1-0C7E8A3F2961}: the type of a handshake frame.
inline constexpr GUID HANDSHAKE_TYPE = {0x6F1D2B84, 0x93A7, 0x4E0C, {0xB5, 0xD1, 0x0C, 0x7E, 0x8A, 0x3F, 0x29, 0x61}};

struct Frame {
  FrameKind kind = FrameKind::Post;
  GUID type{};
  uint64_t requestId = 0;
  int32_t result = 0;
  // The payload as it came; of a large frame only the class id, the collection's bytes being read
  // straight into `body`, from which they are loaded in place.
  std::vector<uint8_t> payload;
  qv::CObjectPtr<qv::CMemoryStreamImpl> body;
  size_t bodySize = 0;

  size_t PayloadSize() const { return payload.size() + bodySize; }
};

// A frame as it goes out: the header and the collection saved behind it in one stream, written
// from there as they are.
class COutFrame {
 public:
  COutFrame() = default;
  COutFrame(const COutFrame&) = delete;
  COutFrame& operator=(const COutFrame&) = delete;

  std::string_view Bytes() const { return m_bytes; }

 private:
  friend HRESULT EncodeFrame(FrameKind, const GUID&, uint64_t, int32_t, qv::IObject*, COutFrame&);
  qv::CObjectPtr<qv::CMemoryStreamImpl> m_stream;
  std::string m_header;  // a frame without a message
  std::string_view m_bytes;
};

// The whole frame; `message` may be null. E_INVALIDARG when it is neither a key/value nor an index
// collection or when the frame would be too large, E_OUTOFMEMORY when it cannot be saved.
HRESULT EncodeFrame(FrameKind kind, const GUID& type, uint64_t requestId, int32_t result, qv::IObject* message,
                    COutFrame& out);
std::string HandshakeFrame();
// Whether a frame is the handshake this side speaks.
bool IsHandshake(const Frame& frame);

// The collection of a frame's payload, with one reference (null for an empty payload);
// E_INVALIDARG when it does not load as a whole. Only the library's built-in value objects are
// ever created.
HRESULT LoadPayload(const Frame& frame, qv::IObject** out);

// The reader's error for a frame longer than its SetMaxLength.
inline constexpr const char* FRAME_TOO_LONG_HERE = "a frame longer than allowed here";

// Cuts a byte stream into frames. A bad length or header makes the stream unusable.
class CFrameReader {
 public:
  enum class Status { More, Frame, Bad };
  // A collection of at least this many bytes is read into a stream of its own.
  static constexpr size_t LARGE_BODY = 64 * 1024;

  explicit CFrameReader(size_t largeBody = LARGE_BODY) : m_largeBody(largeBody) {}

  void Append(const uint8_t* data, size_t size);
  // Where the rest of a large frame's collection goes, read straight into it: its room (at most
  // `*room` bytes), or null while no such frame is under way. Commit tells how many were put there.
  uint8_t* BodyRoom(size_t* room);
  void Commit(size_t size);
  // The next complete frame, More when it has not all arrived, Bad (with Error()) for a bad frame.
  Status Next(Frame& frame);
  const char* Error() const { return m_error; }
  // Bytes still wanted for the frame under way (at least 1), so that reads stop at its end.
  size_t Wanted() const;
  // Whether no part of a frame is held: what was read ended where a frame ended.
  bool AtFrameStart() const { return m_start == m_buffer.size() && !m_body; }
  // The longest frame length (after the length field) taken from now on; a longer one is Bad as
  // soon as its length arrives, before anything of it is kept.
  void SetMaxLength(uint32_t length) { m_maxLength = length; }
  uint32_t MaxLength() const { return m_maxLength; }

 private:
  // Starts the large frame at m_start, whose header and class id are there: its collection goes
  // into a stream from here on. False when there is no memory for it.
  bool BeginBody(uint32_t length);

  const size_t m_largeBody;
  std::vector<uint8_t> m_buffer;
  uint32_t m_maxLength = MAX_FRAME_SIZE - 4;
  size_t m_start = 0;
  const char* m_error = "";
  // The large frame under way: its header and class id, and its collection so far.
  Frame m_large;
  qv::CObjectPtr<qv::CMemoryStreamImpl> m_body;
  uint8_t* m_bodyData = nullptr;
  size_t m_bodyFilled = 0;
};

}  // namespace qvipc
