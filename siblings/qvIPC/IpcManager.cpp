/*
 * Checks the caller's arguments, builds the core that does the work and wraps it in the counted
 * object handed back. The two client calls connect their core before wrapping it, so a failed
 * connect leaves the caller with null and the error. A server channel is handed out unopened and
 * starts listening in its own Open. The manager holds no state and keeps no reference to what it
 * makes.
 */
#include "IpcManager.h"

#include "IpcClient.h"
#include "IpcServerChannel.h"
#include "IpcTransport.h"
#include "qvNewObject.h"
#include "qvSiblingModule.h"
#include "qvTrace.h"

namespace qvipc {
namespace {

// Longest channel name taken, in characters, as Windows limits object names.
constexpr size_t MAX_NAME = 256;

// Counts only as far as the limit: 256 characters pass, and the 257th ends the scan with a
// refusal, however long the string is.
bool ValidName(const WCHAR* name) {
  if (name == nullptr || *name == 0) return false;
  size_t length = 0;
  while (name[length] != 0)
    if (++length > MAX_NAME) return false;
  return true;
}

// Moves the core into the new object, which becomes its owner. When there is no object, `*out`
// stays null as the caller set it.
template <class TObject, class TInterface, class TCore>
HRESULT Hand(std::shared_ptr<TCore> core, TInterface** out) {
  auto* object = qv::NewCountedObject([&core] { return new TObject(std::move(core)); });
  if (object == nullptr) return E_OUTOFMEMORY;
  *out = object;
  return S_OK;
}

}  // namespace

qv::Result CIpcManager::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IIpcManager)
    return qv::AnswerInterface(static_cast<qv::IIpcManager*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CIpcManager::Reserved() { return E_NOTIMPL; }

HRESULT CIpcManager::CreateServerChannel(const WCHAR* name, qv::IIpcServerChannel** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!ValidName(name)) return E_INVALIDARG;
  return qvsib::Guarded(E_FAIL, [&]() -> HRESULT {
    // Comes before the core is built, so its error goes back with nothing to undo.
    HRESULT hr = CheckRunFolder();
    if (FAILED(hr)) return hr;
    return Hand<CIpcServerChannel>(std::make_shared<CServerCore>(name), out);
  });
}

HRESULT CIpcManager::Connect(const WCHAR* name, qv::IIpcClient** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!ValidName(name)) return E_INVALIDARG;
  return qvsib::Guarded(E_FAIL, [&]() -> HRESULT {
    auto core = std::make_shared<CClientCore>(name, false);
    HRESULT hr = core->Connect();
    if (FAILED(hr)) return hr;
    return Hand<CIpcClient>(std::move(core), out);
  });
}

HRESULT CIpcManager::OpenClientChannel(const WCHAR* name, qv::IIpcClientChannel** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!ValidName(name)) return E_INVALIDARG;
  return qvsib::Guarded(E_FAIL, [&]() -> HRESULT {
    auto core = std::make_shared<CClientCore>(name, true);
    HRESULT hr = core->Connect();
    if (FAILED(hr)) return hr;
    return Hand<CIpcClientChannel>(std::move(core), out);
  });
}

}  // namespace qvipc
