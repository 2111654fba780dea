#include "IpcFrame.h"

#include <cstring>

#include "qvIndexValueCollection.h"
#include "qvIValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryStreamImpl.h"
#include "qvPersistable.h"

namespace qvipc {
namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutGuid(std::string& out, const GUID& g) {
  PutU32(out, g.Data1);
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(g.Data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(g.Data3 >> (8 * i)));
  out.append(reinterpret_cast<const char*>(g.Data4), 8);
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

bool IsCollectionClass(const GUID& id) { return id == qv::IID_IKeyValueCollection || id == qv::IID_IIndexValueCollection; }

}  // namespace

HRESULT EncodeFrame(FrameKind kind, const GUID& type, uint64_t requestId, int32_t result, qv::IObject* message,
                    std::string& out) {
  out.clear();
  GUID classId{};
  qv::CObjectPtr<qv::CMemoryStreamImpl> stream;
  uint64_t saved = 0;
  if (message != nullptr) {
    qv::CObjectPtr<qv::IPersistable> persist;
    if (qv::Failed(persist.QueryFrom(message, qv::IID_IPersistable)) || !persist->GetClassId(&classId) ||
        !IsCollectionClass(classId))
      return E_INVALIDARG;
    stream.Attach(qv::CMemoryStreamImpl::Create());
    // Saved once, without measuring first: the stream grows ahead of the items written into it.
    if (!stream || !persist->Save(stream)) return E_OUTOFMEMORY;
    stream->GetPosition(&saved);
    if (saved > MAX_FRAME_SIZE - 4 - FRAME_HEADER_SIZE - 16) return E_INVALIDARG;
  }
  // The saved collection is copied once, straight behind the header.
  const size_t payload = message != nullptr ? 16 + static_cast<size_t>(saved) : 0;
  out.reserve(4 + FRAME_HEADER_SIZE + payload);
  PutU32(out, static_cast<uint32_t>(FRAME_HEADER_SIZE + payload));
  out.push_back(static_cast<char>(kind));
  out.append(3, '\0');
  PutGuid(out, type);
  PutU64(out, requestId);
  PutU32(out, static_cast<uint32_t>(result));
  if (message != nullptr) {
    PutGuid(out, classId);
    // Read in place: the stream's buffer as a whole would first be cut to the stream's length.
    stream->Hold();
    uint64_t available = 0;
    const uint8_t* bytes = saved != 0 ? stream->PeekHeld(0, &available) : nullptr;
    if (bytes != nullptr && available >= saved)
      out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(saved));
    stream->Unhold();
    if (out.size() != 4 + FRAME_HEADER_SIZE + payload) return E_OUTOFMEMORY;
  }
  return S_OK;
}

bool IsHandshake(const Frame& frame) {
  return frame.kind == FrameKind::Handshake && frame.type == HANDSHAKE_TYPE && frame.requestId == PROTOCOL_VERSION &&
         frame.result == 0 && frame.payload.empty();
}

HRESULT LoadPayload(const std::vector<uint8_t>& payload, qv::IObject** out) {
  *out = nullptr;
  if (payload.empty()) return S_OK;
  if (payload.size() < 16) return E_INVALIDARG;
  GUID classId = GetGuid(payload.data());
  qv::CObjectPtr<qv::IObject> object;
  if (classId == qv::IID_IKeyValueCollection)
    object.Attach(qv::CKeyValueCollectionImpl::Create());
  else if (classId == qv::IID_IIndexValueCollection)
    object.Attach(qv::CIndexValueCollectionImpl::Create());
  else
    return E_INVALIDARG;
  if (!object) return E_OUTOFMEMORY;
  qv::CObjectPtr<qv::CMemoryStreamImpl> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  if (!stream) return E_OUTOFMEMORY;
  uint64_t size = payload.size() - 16;
  if (size > 0 && (!stream->Write(payload.data() + 16, size) || !stream->SetPosition(0))) return E_OUTOFMEMORY;
  qv::CObjectPtr<qv::IPersistable> persist;
  if (qv::Failed(persist.QueryFrom(object, qv::IID_IPersistable)) || !persist->Load(stream)) return E_INVALIDARG;
  uint64_t position = 0;
  if (!stream->GetPosition(&position) || position != size) return E_INVALIDARG;  // trailing bytes
  *out = object.Detach();
  return S_OK;
}

void CFrameReader::Append(const uint8_t* data, size_t size) {
  if (m_start > 0 && m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  }
  m_buffer.insert(m_buffer.end(), data, data + size);
}

size_t CFrameReader::Wanted() const {
  size_t have = m_buffer.size() - m_start;
  if (have < 4) return 4 - have;
  size_t total = 4 + GetU32(m_buffer.data() + m_start);
  return total > have ? total - have : 1;
}

CFrameReader::Status CFrameReader::Next(Frame& frame) {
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
    // Room for the whole frame at once: grown piece by piece, a large one is copied again and again.
    m_buffer.reserve(m_start + 4 + size_t(length));
    return Status::More;
  }
  frame.kind = static_cast<FrameKind>(p[4]);
  frame.type = GetGuid(p + 8);
  frame.requestId = GetU64(p + 24);
  frame.result = static_cast<int32_t>(GetU32(p + 32));
  frame.payload.assign(p + 4 + FRAME_HEADER_SIZE, p + 4 + length);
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
