// The immutable key event the toolbar host and the information bar hand to plug-ins.
#pragma once

#include <windows.h>

#include "IKeyboardEvent.h"
#include "qvHostedObject.h"

class CKeyboardEventImpl : public qv::CHostedObject, public IKeyboardEvent {
 public:
  // One reference for the caller in out. E_OUTOFMEMORY, or the failure of Initialize.
  static HRESULT Create(uint32_t keyCode, bool flag1, bool flag2, bool flag3, bool flag4, IKeyboardEvent** out);

  // The key event a key-up element event carries: its IKeyEventData, or else the DOM's
  // IHTMLKeyEvent (what the module's own key events answer). S_FALSE and no event for neither.
  static HRESULT CreateFromEvent(qv::IObject* event, IKeyboardEvent** out);

  using qv::CHostedObject::Initialize;
  virtual HRESULT Initialize(uint32_t keyCode, bool flag1, bool flag2, bool flag3, bool flag4);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  // A null out pointer is refused with E_POINTER; the object never changes.
  HRESULT GetKeyCode(uint32_t* keyCode) override;
  HRESULT GetFlag1(bool* flag) override { return Copy(m_flag1, flag); }
  HRESULT GetFlag2(bool* flag) override { return Copy(m_flag2, flag); }
  HRESULT GetFlag3(bool* flag) override { return Copy(m_flag3, flag); }
  HRESULT GetFlag4(bool* flag) override { return Copy(m_flag4, flag); }

 private:
  CKeyboardEventImpl() = default;
  ~CKeyboardEventImpl() override = default;
  static HRESULT Copy(bool value, bool* out);

  uint32_t m_keyCode = 0;
  bool m_flag1 = false;
  bool m_flag2 = false;
  bool m_flag3 = false;
  bool m_flag4 = false;
};
