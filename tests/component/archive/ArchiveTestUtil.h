// Byte buffers, streams and save/load helpers for the archive tests.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace qvtest

using qvtest::operator+;  // NOLINT: byte buffers join with +
