// The object part of a test's channel handler: its two interfaces and a count that frees it at
// zero. A handler derives from it and writes only OnMessage and what it records.
#pragma once

#include <atomic>
#include <cstdint>

#include "qvIpc.h"

namespace qvtest {

class CTestIpcHandler : public qv::IIpcMessageHandler {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (id == qv::PRIMARY_INTERFACE_ID || id == qv::IID_IIpcMessageHandler) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    const uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~CTestIpcHandler() = default;

 private:
  std::atomic<uint64_t> m_refs{0};
};

}  // namespace qvtest
