// The per-tab service that hands feature plug-ins the tab's completed top-level document.
#pragma once

#include <mutex>

#include "IServiceRegistry.h"
#include "qvHostedObject.h"

class IDOMDocument;

inline constexpr GUID IID_ITabDocumentSrvc = framework::MakeGuid("2EC8972B-3743-4937-952E-76B6615B9F9C");

class ITabDocumentSrvc : public qv::IObject {
 public:
  virtual HRESULT GetTopDocument(IDOMDocument** out) = 0;
  virtual HRESULT IsDocumentReady(bool* out) = 0;

 protected:
  ~ITabDocumentSrvc() = default;
};

class TabDocumentSrvcImpl : public qv::CHostedObject, public ITabDocumentSrvc {
 public:
  static HRESULT Create(uint32_t tabId, uint32_t browserKind, TabDocumentSrvcImpl** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetTopDocument(IDOMDocument** out) override;
  HRESULT IsDocumentReady(bool* out) override;

  HRESULT Register(uint32_t tabId);
  void Unregister();
  // The swap and the getters' read are one locked step, so no released document is handed out.
  void SetTopDocument(bool ready, IDOMDocument* document);

 private:
  explicit TabDocumentSrvcImpl(uint32_t browserKind) : m_browserKind(browserKind) {}
  ~TabDocumentSrvcImpl() override;

  const uint32_t m_browserKind;
  uint32_t m_tabId = 0;
  IServiceRegistry* m_registry = nullptr;  // one reference while registered
  std::mutex m_documentLock;
  bool m_ready = false;
  IDOMDocument* m_document = nullptr;  // one reference
};
