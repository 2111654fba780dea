// A stand-in code-signature verifier whose answers the test sets.
#include <windows.h>

#include <atomic>
#include <new>

#include "FixtureIds.h"
#include "qvHostedObject.h"
#include "qvModuleState.h"
#include "qvObjectFactory.h"
#include "qvTrustVerifier.h"

namespace {

// These four values belong to the module, not to an object: SetAnswers steers whichever verifier
// object the host has made, and the recorded values can still be read after that object is gone.
std::atomic<uint32_t> g_ready{qv::TRUST_TRUSTED};
std::atomic<uint32_t> g_verify{qv::TRUST_TRUSTED};
std::atomic<uint32_t> g_verifyCount{0};
std::atomic<int> g_lastOption{-1};

// One object behind two interfaces. The two interface bases lie at different addresses within it,
// so QueryInterface casts to the base that was asked for before the pointer becomes a void
// pointer.
class CFakeTrustObject : public qv::CHostedObject, public qv::ITrustObject, public qv::ITrustVerifier {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_ITrustObject) {
      return qv::AnswerInterface(static_cast<qv::ITrustObject*>(this), out);
    }
    if (interfaceId == qv::IID_ITrustVerifier) return qv::AnswerInterface(static_cast<qv::ITrustVerifier*>(this), out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  qv::Result SetOption(bool option) override {
    g_lastOption = option ? 1 : 0;
    return qv::Result::Ok;
  }
  uint32_t Ready(uint32_t) override { return g_ready; }
  uint32_t VerifyFile(const WCHAR*, uint32_t) override {
    // Counted before the answer is read, so refused files count as well.
    ++g_verifyCount;
    return g_verify;
  }
};

class CFakeFactory : public qv::CHostedObject, public qv::IObjectFactory {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IObjectFactory) {
      return qv::AnswerInterface(static_cast<qv::IObjectFactory*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  qv::Result CreateInstance(const GUID& interfaceId, void** out) override {
    // The null is the module host: an object made here has none to report to.
    return qv::CreateHostedObject<CFakeTrustObject>(interfaceId, out, nullptr);
  }
};

}  // namespace

FIXTURE_EXPORT qv::Result GetFactory(const GUID& objectId, qv::IObject** out) {
  if (out == nullptr || objectId != qv::CLSID_TrustObject) return qv::Result::InvalidArgument;
  // The nothrow form turns a failed allocation into a result code, so no exception leaves this
  // extern "C" function.
  CFakeFactory* factory = new (std::nothrow) CFakeFactory();
  if (factory == nullptr) return qv::Result::OutOfMemory;
  return qv::AnswerInterface(static_cast<qv::IObjectFactory*>(factory), reinterpret_cast<void**>(out));
}

FIXTURE_EXPORT uint32_t GetObjectCount() { return qv::GetLiveObjectCount(); }

// The answers are two separate stores, so a check running meanwhile could see one new and one old
// value; set them between checks.
FIXTURE_EXPORT void SetAnswers(uint32_t ready, uint32_t verify) {
  g_ready = ready;
  g_verify = verify;
}

FIXTURE_EXPORT uint32_t GetVerifyCount() { return g_verifyCount; }

FIXTURE_EXPORT int GetLastOption() { return g_lastOption; }
