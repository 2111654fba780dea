// Byte buffers, streams and save/load helpers for the archive tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvMemoryStreamImpl.h"
#include "qvPersistable.h"
#include "qvStreamArchive.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// "06 01 00 00 00" -> those bytes.
inline Bytes Hex(const char* text) {
  Bytes out;
  std::string s(text);
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A memory stream holding `content`, positioned at 0.
inline qv::CObjectPtr<qv::IDataStream> NewStream(const Bytes& content = {}) {
  qv::CObjectPtr<qv::IDataStream> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  if (!content.empty()) {
    EXPECT_TRUE(stream->Write(content.data(), content.size()));
    EXPECT_TRUE(stream->SetPosition(0));
  }
  return stream;
}

inline Bytes StreamBytes(qv::IDataStream* stream) {
  auto* memory = static_cast<qv::CMemoryStreamImpl*>(stream)->GetMemory();
  const auto* data = static_cast<const uint8_t*>(memory->GetData());
  return Bytes(data, data + memory->GetSize());
}

inline uint64_t Position(qv::IDataStream* stream) {
  uint64_t p = 0;
  EXPECT_TRUE(stream->GetPosition(&p));
  return p;
}

// The bytes that archive calls write into a fresh stream.
template <class F>
Bytes Written(F&& write) {
  auto stream = NewStream();
  {
    qv::CStreamArchive archive(qv::ArchiveMode::Write);
    EXPECT_TRUE(archive.Attach(stream));
    write(archive);
  }
  return StreamBytes(stream);
}

inline qv::CObjectPtr<qv::IPersistable> Persistable(qv::IObject* object) {
  qv::CObjectPtr<qv::IPersistable> p;
  EXPECT_EQ(p.QueryFrom(object, qv::IID_IPersistable), qv::Result::Ok);
  return p;
}

// The object's saved form.
inline Bytes SaveBytes(qv::IObject* object) {
  auto stream = NewStream();
  EXPECT_TRUE(Persistable(object)->Save(stream));
  return StreamBytes(stream);
}

inline bool LoadBytes(qv::IObject* object, const Bytes& bytes) {
  auto stream = NewStream(bytes);
  return Persistable(object)->Load(stream);
}

// A stream that only forwards to a memory stream: archives over it cannot read or write in place
// and move every item through Read and Write.
class CForwardingStream : public qv::IDataStream {
 public:
  explicit CForwardingStream(qv::IDataStream* target) : m_target(target) {}
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    return qv::QueryDataStream(this, interfaceId, out);
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  bool GetSize(uint64_t* size) override { return m_target->GetSize(size); }
  bool SetSize(uint64_t size) override { return m_target->SetSize(size); }
  bool GetPosition(uint64_t* position) override { return m_target->GetPosition(position); }
  bool SetPosition(uint64_t position) override { return m_target->SetPosition(position); }
  bool Write(const void* data, uint64_t count) override { return m_target->Write(data, count); }
  bool Read(void* buffer, uint64_t count) override { return m_target->Read(buffer, count); }

 private:
  virtual ~CForwardingStream() = default;
  qv::CObjectPtr<qv::IDataStream> m_target;
  std::atomic<uint64_t> m_refs{1};
};

inline qv::CObjectPtr<qv::IDataStream> Forwarding(qv::IDataStream* target) {
  qv::CObjectPtr<qv::IDataStream> stream;
  stream.Attach(new CForwardingStream(target));
  return stream;
}

// SaveBytes and LoadBytes through a stream that gives no bytes in place.
inline Bytes SaveBytesStreamed(qv::IObject* object) {
  auto stream = NewStream();
  EXPECT_TRUE(Persistable(object)->Save(Forwarding(stream)));
  return StreamBytes(stream);
}

inline bool LoadBytesStreamed(qv::IObject* object, const Bytes& bytes) {
  auto stream = NewStream(bytes);
  return Persistable(object)->Load(Forwarding(stream));
}

}  // namespace qvtest

using qvtest::operator+;  // NOLINT: byte buffers join with +
