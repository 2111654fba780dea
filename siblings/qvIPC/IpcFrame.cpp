#include "IpcFrame.h"

#include <cstring>

#include "qvIndexValueCollection.h"
#include "qvIValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryStreamImpl.h"
#include "qvPersistable.h"

namespace qvipc {
namespace {

// The frame's length field and header, FRAME_HEADER_SIZE + 4 bytes.
constexpr size_t HEAD_SIZE = 4 + FRAME_HEADER_SIZE;
// A payload's class id, which comes before the collection.
constexpr size_t CLASS_ID_SIZE = 16;
// How much larger than what has come a large frame's stream may be.
constexpr size_t BODY_AHEAD = 16;

uint8_t* PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) *at++ = static_cast<uint8_t>(v >> (8 * i));
  return at;
}
uint8_t* PutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) *at++ = static_cast<uint8_t>(v >> (8 * i));
  return at;
}
uint8_t* PutGuid(uint8_t* at, const GUID& g) {
  at = PutU32(at, g.Data1);
  for (int i = 0; i < 2; ++i) *at++ = static_cast<uint8_t>(g.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) *at++ = static_cast<uint8_t>(g.Data3 >> (8 * i));
  memcpy(at, g.Data4, 8);
  return at + 8;
}
uint8_t* PutHead(uint8_t* at, uint32_t length, FrameKind kind, const GUID& type, uint64_t requestId, int32_t result) {
  at = PutU32(at, length);
  *at++ = static_cast<uint8_t>(kind);
  for (int i = 0; i < 3; ++i) *at++ = 0;
  at = PutGuid(at, type);
  at = PutU64(at, requestId);
  return PutU32(at, static_cast<uint32_t>(result));
}
uint32_t GetU32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t GetU64(const uint8_t* p) { return GetU32(p) | (uint64_t(GetU32(p + 4)) << 32); }
GUID GetGuid(const uint8_t* p) {
  GUID g{};
  g.Data1 = GetU32(p);
  g.Data2 = static_cast<uint16_t>(p[4] | (p[5] << 8));
  g.Data3 = static_cast<uint16_t>(p[6] | (p[7] << 8));
  memcpy(g.Data4, p + 8, 8);
  return g;
}
// The header fields of the frame at `p`, whose length field and header are there.
void GetHead(const uint8_t* p, Frame& frame) {
  frame.kind = static_cast<FrameKind>(p[4]);
  frame.type = GetGuid(p + 8);
  frame.requestId = GetU64(p + 24);
  frame.result = static_cast<int32_t>(GetU32(p + 32));
}

bool IsCollectionClass(const GUID& id) { return id == qv::IID_IKeyValueCollection || id == qv::IID_IIndexValueCollection; }

}  // namespace

HRESULT EncodeFrame(FrameKind kind, const GUID& type, uint64_t requestId, int32_t result, qv::IObject* message,
                    COutFrame& out) {
  out.m_stream.Release();
  out.m_header.clear();
  out.m_bytes = std::string_view();
  if (message == nullptr) {
    out.m_header.resize(HEAD_SIZE);
    PutHead(reinterpret_cast<uint8_t*>(out.m_header.data()), FRAME_HEADER_SIZE, kind, type, requestId, result);
    out.m_bytes = out.m_header;
    return S_OK;
  }
  GUID classId{};
  qv::CObjectPtr<qv::IPersistable> persist;
  if (qv::Failed(persist.QueryFrom(message, qv::IID_IPersistable)) || !persist->GetClassId(&classId) ||
      !IsCollectionClass(classId))
    return E_INVALIDARG;
  qv::CObjectPtr<qv::CMemoryStreamImpl> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  // The collection is saved once, behind the header in the same stream, and goes out from there:
  // the length is put in when the save has told it.
  uint8_t head[HEAD_SIZE + CLASS_ID_SIZE];
  PutGuid(PutHead(head, 0, kind, type, requestId, result), classId);
  if (!stream || !stream->Write(head, sizeof head) || !persist->Save(stream)) return E_OUTOFMEMORY;
  uint64_t total = 0;
  stream->GetPosition(&total);
  if (total > MAX_FRAME_SIZE) return E_INVALIDARG;
  uint8_t length[4];
  PutU32(length, static_cast<uint32_t>(total - 4));
  if (!stream->WriteAt(0, length, sizeof length)) return E_OUTOFMEMORY;
  stream->Hold();
  uint64_t available = 0;
  const uint8_t* bytes = stream->PeekHeld(0, &available);
  stream->Unhold();
  if (bytes == nullptr || available < total) return E_OUTOFMEMORY;
  out.m_bytes = std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(total));
  out.m_stream = std::move(stream);
  return S_OK;
}

std::string HandshakeFrame() {
  std::string out(HEAD_SIZE, '\0');
  PutHead(reinterpret_cast<uint8_t*>(out.data()), FRAME_HEADER_SIZE, FrameKind::Handshake, HANDSHAKE_TYPE,
          PROTOCOL_VERSION, 0);
  return out;
}

bool IsHandshake(const Frame& frame) {
  return frame.kind == FrameKind::Handshake && frame.type == HANDSHAKE_TYPE && frame.requestId == PROTOCOL_VERSION &&
         frame.result == 0 && frame.PayloadSize() == 0;
}

HRESULT LoadPayload(const Frame& frame, qv::IObject** out) {
  *out = nullptr;
  if (frame.PayloadSize() == 0) return S_OK;
  if (frame.payload.size() < CLASS_ID_SIZE) return E_INVALIDARG;
  GUID classId = GetGuid(frame.payload.data());
  qv::CObjectPtr<qv::IObject> object;
  if (classId == qv::IID_IKeyValueCollection)
    object.Attach(qv::CKeyValueCollectionImpl::Create());
  else if (classId == qv::IID_IIndexValueCollection)
    object.Attach(qv::CIndexValueCollectionImpl::Create());
  else
    return E_INVALIDARG;
  if (!object) return E_OUTOFMEMORY;
  // A large frame's collection was read into its stream; a small one's is copied into one here.
  qv::CObjectPtr<qv::CMemoryStreamImpl> stream = frame.body;
  uint64_t size = frame.bodySize;
  if (stream) {
    if (!stream->SetPosition(0)) return E_OUTOFMEMORY;
  } else {
    stream.Attach(qv::CMemoryStreamImpl::Create());
    if (!stream) return E_OUTOFMEMORY;
    size = frame.payload.size() - CLASS_ID_SIZE;
    if (size > 0 && (!stream->Write(frame.payload.data() + CLASS_ID_SIZE, size) || !stream->SetPosition(0)))
      return E_OUTOFMEMORY;
  }
  qv::CObjectPtr<qv::IPersistable> persist;
  if (qv::Failed(persist.QueryFrom(object, qv::IID_IPersistable)) || !persist->Load(stream)) return E_INVALIDARG;
  uint64_t position = 0;
  if (!stream->GetPosition(&position) || position != size) return E_INVALIDARG;  // trailing bytes
  *out = object.Detach();
  return S_OK;
}

void CFrameReader::Append(const uint8_t* data, size_t size) {
  size_t room = 0;
  if (uint8_t* body = BodyRoom(&room)) {
    const size_t part = size < room ? size : room;
    memcpy(body, data, part);
    Commit(part);
    data += part;
    size -= part;
    if (size == 0) return;
  }
  if (m_start > 0 && m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  }
  m_buffer.insert(m_buffer.end(), data, data + size);
}

uint8_t* CFrameReader::BodyRoom(size_t* room) {
  *room = 0;
  if (!m_body || m_bodyFilled == m_large.bodySize) return nullptr;
  *room = m_large.bodySize - m_bodyFilled;
  return m_bodyData + m_bodyFilled;
}

void CFrameReader::Commit(size_t size) { m_bodyFilled += size; }

size_t CFrameReader::Wanted() const {
  if (m_body) return m_bodyFilled < m_large.bodySize ? m_large.bodySize - m_bodyFilled : 1;
  size_t have = m_buffer.size() - m_start;
  if (have < 4) return 4 - have;
  size_t total = 4 + GetU32(m_buffer.data() + m_start);
  return total > have ? total - have : 1;
}

bool CFrameReader::BeginBody(uint32_t length) {
  const uint8_t* p = m_buffer.data() + m_start;
  m_large = Frame();
  GetHead(p, m_large);
  m_large.payload.assign(p + HEAD_SIZE, p + HEAD_SIZE + CLASS_ID_SIZE);
  m_large.bodySize = length - FRAME_HEADER_SIZE - CLASS_ID_SIZE;
  m_body.Attach(qv::CMemoryStreamImpl::Create());
  // Unfilled: every byte is read in before the frame is handed on, and a frame cut short is dropped.
  qv::CMemory* memory = m_body && m_body->SetSizeUnfilled(m_large.bodySize) ? m_body->GetMemory() : nullptr;
  m_bodyData = memory != nullptr ? static_cast<uint8_t*>(memory->GetData()) : nullptr;
  if (m_bodyData == nullptr) {
    m_body.Release();
    m_large = Frame();
    return false;
  }
  // What came with the header is the collection's beginning; the frame is not whole, so nothing
  // of the next one is held yet.
  const size_t already = m_buffer.size() - m_start - HEAD_SIZE - CLASS_ID_SIZE;
  memcpy(m_bodyData, p + HEAD_SIZE + CLASS_ID_SIZE, already);
  m_bodyFilled = already;
  m_buffer.clear();
  m_start = 0;
  return true;
}

CFrameReader::Status CFrameReader::Next(Frame& frame) {
  if (m_body) {
    if (m_bodyFilled < m_large.bodySize) return Status::More;
    frame = std::move(m_large);
    frame.body = std::move(m_body);
    m_large = Frame();
    m_bodyData = nullptr;
    m_bodyFilled = 0;
    return Status::Frame;
  }
  size_t have = m_buffer.size() - m_start;
  if (have < 4) return Status::More;
  const uint8_t* p = m_buffer.data() + m_start;
  uint32_t length = GetU32(p);
  if (length < FRAME_HEADER_SIZE || length > MAX_FRAME_SIZE - 4) {
    m_error = "bad frame length";
    return Status::Bad;
  }
  if (length > m_maxLength) {
    m_error = FRAME_TOO_LONG_HERE;
    return Status::Bad;
  }
  if (have >= 8) {
    if (p[4] < static_cast<uint8_t>(FrameKind::Handshake) || p[4] > static_cast<uint8_t>(FrameKind::Reply) ||
        p[5] != 0 || p[6] != 0 || p[7] != 0) {
      m_error = "bad frame header";
      return Status::Bad;
    }
  }
  if (have < 4 + size_t(length)) {
    // A large collection goes into a stream of its own, which the rest is read into and which it
    // is loaded from; the buffer keeps small frames and the beginning of a large one.
    const size_t collection =
        length >= FRAME_HEADER_SIZE + CLASS_ID_SIZE ? length - FRAME_HEADER_SIZE - CLASS_ID_SIZE : 0;
    // Its stream is had once a sixteenth of the frame has come: a peer that announces a large
    // frame and sends little of it makes the reader hold at most sixteen times what it sent.
    if (collection != 0 && collection >= m_largeBody && have >= HEAD_SIZE + CLASS_ID_SIZE &&
        have * BODY_AHEAD >= 4 + size_t(length)) {
      if (BeginBody(length)) return Status::More;
      m_error = "no memory for a frame";
      return Status::Bad;
    }
    // Room for the whole frame at once: grown piece by piece, a large one is copied again and again.
    m_buffer.reserve(m_start + 4 + size_t(length));
    return Status::More;
  }
  GetHead(p, frame);
  frame.payload.assign(p + HEAD_SIZE, p + 4 + length);
  frame.body.Release();
  frame.bodySize = 0;
  m_start += 4 + length;
  if (m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  } else if (m_start > (1u << 20)) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + m_start);
    m_start = 0;
  }
  return Status::Frame;
}

}  // namespace qvipc
