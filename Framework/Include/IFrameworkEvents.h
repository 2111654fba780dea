// The event interfaces that tabs publish: the navigation family, documents, tabs, guided flows,
// extension callbacks and forms.
#pragma once

#include <windows.h>

#include <string>

#include "IEventBus.h"
#include "qvWString.h"

// Offers no cancel pair, unlike INavigationConfirmEvent, so a callback has no way to refuse the
// navigation through it.
class INavigationBeginEvent : public IEvent {
 public:
  // By the COM convention for BSTR results, the caller owns the string and frees it with
  // SysFreeString.
  virtual HRESULT GetUrl(BSTR* out) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;

 protected:
  ~INavigationBeginEvent() = default;
};

class INavigationConfirmEvent : public IEvent {
 public:
  virtual HRESULT GetUrl(BSTR* out) = 0;
  // Cancelling is separate from handling: Publish looks at IsHandled alone, so later callbacks are
  // still called unless the event is also marked handled.
  virtual HRESULT SetCancel(bool value) = 0;
  virtual HRESULT GetCancel(bool* out) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;

 protected:
  ~INavigationConfirmEvent() = default;
};

// Callbacks receive an IEvent and must know from its type which interface to cast to; the
// navigation interfaces share no base beyond IEvent.
class INavigationRequestEvent : public IEvent {
 public:
  virtual HRESULT GetUrl(BSTR* out) = 0;
  virtual HRESULT GetTopLevel(bool* out) = 0;
  virtual HRESULT GetTabUrl(BSTR* out) = 0;
  virtual HRESULT GetFrameId(uint64_t* out) = 0;
  virtual HRESULT SetCancel(bool value) = 0;
  virtual HRESULT GetCancel(bool* out) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;
  virtual HRESULT GetExtra(BSTR* out) = 0;

 protected:
  ~INavigationRequestEvent() = default;
};

// Has the methods of INavigationRequestEvent up to GetFlag but ends with GetDocument where that
// one has GetExtra, so the two are not interchangeable.
class INavigationResponseEvent : public IEvent {
 public:
  virtual HRESULT GetUrl(BSTR* out) = 0;
  virtual HRESULT GetTopLevel(bool* out) = 0;
  virtual HRESULT GetTabUrl(BSTR* out) = 0;
  virtual HRESULT GetFrameId(uint64_t* out) = 0;
  virtual HRESULT SetCancel(bool value) = 0;
  virtual HRESULT GetCancel(bool* out) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;
  virtual HRESULT GetDocument(qv::IObject** out) = 0;

 protected:
  ~INavigationResponseEvent() = default;
};

class INavigationDocumentEvent : public IEvent {
 public:
  virtual HRESULT GetUrl(BSTR* out) = 0;
  virtual HRESULT GetDocument(qv::IObject** out) = 0;
  virtual HRESULT SetCancel(bool value) = 0;
  virtual HRESULT GetCancel(bool* out) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;

 protected:
  ~INavigationDocumentEvent() = default;
};

// Carries a document like INavigationDocumentEvent, but without the cancel pair.
class INavigationCompleteEvent : public IEvent {
 public:
  virtual HRESULT GetUrl(BSTR* out) = 0;
  virtual HRESULT GetDocument(qv::IObject** out) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;

 protected:
  ~INavigationCompleteEvent() = default;
};

class IFrameLoadedEvent : public IEvent {
 public:
  virtual HRESULT GetUrl(BSTR* out) = 0;
  virtual HRESULT GetTopLevel(bool* out) = 0;
  virtual HRESULT GetTabUrl(BSTR* out) = 0;
  virtual HRESULT GetFrameId(uint64_t* out) = 0;
  virtual HRESULT SetCancel(bool value) = 0;
  virtual HRESULT GetCancel(bool* out) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;

 protected:
  ~IFrameLoadedEvent() = default;
};

// Unlike IFrameLoadedEvent, it gives the document and takes named data, but has no cancel pair.
class IDOMContentLoadedEvent : public IEvent {
 public:
  virtual HRESULT GetUrl(BSTR* out) = 0;
  virtual HRESULT GetTopLevel(bool* out) = 0;
  virtual HRESULT GetTabUrl(BSTR* out) = 0;
  virtual HRESULT GetFrameId(uint64_t* out) = 0;
  virtual HRESULT GetDocument(qv::IObject** out) = 0;
  virtual HRESULT SetData(const WCHAR* name, const VARIANT* value) = 0;

 protected:
  ~IDOMContentLoadedEvent() = default;
};

// Kinds and values are stored into *out; these two have no result.
class ITabEvent : public IEvent {
 public:
  // A failure cannot be reported here, so the caller should preset the variable.
  virtual void GetKind(uint32_t* out) = 0;
  virtual void GetValue(uint32_t* out) = 0;
  // The Windows headers define GetObject as a macro. This header includes windows.h itself, so the
  // declaration and its callers get the same renaming.
  virtual HRESULT GetObject(qv::IObject** out) = 0;
  virtual HRESULT GetText(BSTR* out) = 0;

 protected:
  ~ITabEvent() = default;
};

class IGuidedFlowEvent : public IEvent {
 public:
  virtual void GetKind(uint32_t* out) = 0;

 protected:
  ~IGuidedFlowEvent() = default;
};

class IChromeCallbackEvent : public IEvent {
 public:
  virtual HRESULT GetNameAndArgs(BSTR* name, qv::IObject** args) = 0;
  virtual HRESULT GetDocument(qv::IObject** out) = 0;
  virtual HRESULT SetResult(const VARIANT* value) = 0;
  // By the COM convention, the caller clears the received VARIANT with VariantClear, as it can own
  // a string or an object.
  virtual HRESULT GetResult(VARIANT* out) = 0;
  virtual HRESULT GetFrameId(uint64_t* out) = 0;

 protected:
  ~IChromeCallbackEvent() = default;
};

class IFormSubmitEvent : public IEvent {
 public:
  virtual HRESULT GetForm(qv::IObject** out) = 0;
  virtual HRESULT GetDocument(qv::IObject** out) = 0;
  // Fills a qv::WString, not a BSTR as the other text getters here do, so SysFreeString does not
  // apply.
  virtual HRESULT GetText(qv::WString* out) = 0;

 protected:
  ~IFormSubmitEvent() = default;
};

class IFormFillResultEvent : public IEvent {
 public:
  virtual HRESULT GetVerifiedData(BSTR* out) = 0;

 protected:
  ~IFormFillResultEvent() = default;
};

class IFormElementEvent : public IEvent {
 public:
  virtual HRESULT GetFrameId(uint64_t* out) = 0;
  // Separate from the inherited GetType, which gives a GUID and not this number.
  virtual HRESULT GetEventKind(uint32_t* out) = 0;
  virtual HRESULT GetElement(qv::IObject** out) = 0;

 protected:
  ~IFormElementEvent() = default;
};
