/*
 * Reads and writes archive bytes on a data stream at a position the archive keeps itself. Attach
 * takes a reference and, for a memory stream, a hold; transfers then go straight to the held
 * memory stream or else seek and transfer on the general one. A successful transfer moves the
 * position and the high-water mark, and the destructor uses that mark to place the stream. Windows
 * handed out by CreateStream share the same stream, which works because both sides seek before
 * they transfer.
 */
#include "qvStreamArchive.h"

#include <algorithm>
#include <typeinfo>

#include "qvArchiveWindow.h"
#include "qvMemoryStreamImpl.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_NO_STREAM = 21425,
  TRACE_STREAM_CALL,
  TRACE_WINDOW,
  TRACE_RESTORE,
};

}  // namespace

// A window onto [start, start + length) of the archive's stream.
class CStreamArchiveStream : public CArchiveStream {
 public:
  CStreamArchiveStream(IDataStream* stream, uint64_t start, uint64_t length)
      : CArchiveStream(length), m_stream(stream), m_start(start) {}

 protected:
  bool ReadAt(void* buffer, uint64_t count) override {
    // The window's position is relative to its start: with start 100 and position 8 the read
    // begins at stream byte 108.
    return m_stream->SetPosition(m_start + m_position) && m_stream->Read(buffer, count);
  }
  bool WriteAt(const void* data, uint64_t count) override {
    return m_stream->SetPosition(m_start + m_position) && m_stream->Write(data, count);
  }

 private:
  CObjectPtr<IDataStream> m_stream;
  uint64_t m_start;
};

CStreamArchive::~CStreamArchive() {
  if (m_stream != nullptr) {
    // The stream is positioned while it is still held, and the hold ends before the reference
    // goes, since Release may destroy the stream.
    if (!m_stream->SetPosition(m_highWater)) {
      QV_TRACE_ERROR(TRACE_RESTORE, TEXT("stream archive: the stream could not be left at %I64u"), m_highWater);
    }
    if (m_memory != nullptr) {
      m_memory->Unhold();
    }
    m_stream->Release();
  }
}

bool CStreamArchive::Attach(IDataStream* stream) {
  if (stream == nullptr) {
    QV_TRACE_ERROR(TRACE_NO_STREAM, TEXT("stream archive: no stream to attach"));
    return false;
  }
  // A memory stream is held for the archive's life: its many small transfers then take no lock,
  // nor does the position read here. The class is final, so its exact type says what it is.
  CMemoryStreamImpl* memory = nullptr;
  if (stream != m_stream && typeid(*stream) == typeid(CMemoryStreamImpl)) {
    memory = static_cast<CMemoryStreamImpl*>(stream);
    memory->Hold();
  }
  uint64_t position = 0;
  // Nothing of the archive has changed yet, so a failure only has to give back the new hold and
  // the earlier stream stays attached.
  if (!stream->GetPosition(&position)) {
    if (memory != nullptr) {
      memory->Unhold();
    }
    QV_TRACE_ERROR(TRACE_STREAM_CALL, TEXT("stream archive: the stream's position is unknown"));
    return false;
  }
  // Attaching the same stream again keeps its one reference and hold and just restarts at the
  // position read above.
  if (stream != m_stream) {
    stream->AddRef();
    if (m_memory != nullptr) {
      m_memory->Unhold();
    }
    if (m_stream != nullptr) {
      m_stream->Release();
    }
    m_stream = stream;
    m_memory = memory;
  }
  m_current = position;
  m_highWater = position;
  return true;
}

bool CStreamArchive::HaveStream() {
  if (m_stream == nullptr) {
    QV_TRACE_ERROR(TRACE_NO_STREAM, TEXT("stream archive without a stream"));
    return false;
  }
  return true;
}

void CStreamArchive::Advance(uint64_t count) {
  m_current += count;
  m_highWater = std::max(m_highWater, m_current);
}

bool CStreamArchive::CreateStream(uint32_t length, bool writable, IDataStream** out) {
  *out = nullptr;
  uint64_t size = 0;
  if (!HaveStream() || !m_stream->GetSize(&size)) {
    return false;
  }
  // The first test keeps the unsigned subtraction from wrapping when the position lies past the
  // end. With size 100, position 90 and length 20 only 10 bytes are left, so a writable window
  // grows the stream to 120 although the window itself ends at 110.
  if (size < m_current || size - m_current < length) {
    if (!writable) {
      QV_TRACE_ERROR(TRACE_WINDOW, TEXT("stream archive: a window of %u bytes at %I64u passes the end %I64u"), length,
                     m_current, size);
      return false;
    }
    // Grows to the old size plus the window, as stored files were written.
    if (!m_stream->SetSize(size + length)) {
      QV_TRACE_ERROR(TRACE_WINDOW, TEXT("stream archive: the stream could not grow by %u bytes"), length);
      return false;
    }
  }
  if (!MakeArchiveWindow<CStreamArchiveStream>(out, m_stream, m_current, uint64_t(length))) {
    return false;
  }
  // The archive steps over the whole window at once, so the next item follows it however much of
  // the window is used.
  Advance(length);
  return true;
}

bool CStreamArchive::ReadBytes(void* buffer, uint32_t count) {
  if (!HaveStream() || !(m_memory != nullptr ? m_memory->ReadAtHeld(m_current, buffer, count)
                                             : m_stream->SetPosition(m_current) && m_stream->Read(buffer, count))) {
    return false;
  }
  Advance(count);
  return true;
}

bool CStreamArchive::WriteBytes(const void* data, uint32_t count) {
  if (!HaveStream() || !(m_memory != nullptr ? m_memory->WriteAtHeld(m_current, data, count)
                                             : m_stream->SetPosition(m_current) && m_stream->Write(data, count))) {
    return false;
  }
  Advance(count);
  return true;
}

// Null means that nothing was reserved and the position has not moved, as with any stream that is
// not a memory stream; the caller then has to use WriteBytes.
uint8_t* CStreamArchive::Reserve(uint32_t count) {
  uint8_t* place = m_memory != nullptr ? m_memory->ReserveHeld(m_current, count) : nullptr;
  if (place != nullptr) Advance(count);
  return place;
}

const uint8_t* CStreamArchive::Take(uint32_t count) {
  const uint8_t* bytes = m_memory != nullptr ? m_memory->TakeHeld(m_current, count) : nullptr;
  if (bytes != nullptr) Advance(count);
  return bytes;
}

const uint8_t* CStreamArchive::PeekInPlace(uint64_t* available) {
  *available = 0;
  return m_memory != nullptr ? m_memory->PeekHeld(m_current, available) : nullptr;
}

bool CStreamArchive::GetPosition(uint64_t* out) {
  if (!HaveStream()) {
    return false;
  }
  *out = m_current;
  return true;
}

bool CStreamArchive::SetPosition(uint64_t position) {
  if (!HaveStream()) {
    return false;
  }
  if (position == m_current) {
    return true;
  }
  uint64_t size = 0;
  if (!m_stream->GetSize(&size) || position > size) {
    QV_TRACE_ERROR(TRACE_STREAM_CALL, TEXT("stream archive: position %I64u beyond the stream"), position);
    return false;
  }
  m_current = position;
  // Going back does not lower the mark: after reaching 50 and returning to 10, the destructor
  // still leaves the stream at 50.
  m_highWater = std::max(m_highWater, position);
  return true;
}

bool CStreamArchive::HasRemaining(uint64_t count) {
  uint64_t size = 0;
  // With size 10 and position 7, a count of 3 fits and a count of 4 does not.
  return HaveStream() && m_stream->GetSize(&size) && size >= m_current && size - m_current >= count;
}

}  // namespace qv
