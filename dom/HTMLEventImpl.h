// The immutable event objects the page-call proxy makes for a click ("click") and a key release
// ("keyup") in an HTML window.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

#include "IHTMLEvents.h"
#include "qvHostedObject.h"
#include "qvWString.h"

class HTMLMouseEventImpl : public qv::CHostedObject, public IHTMLMouseEvent {
 public:
  // id and name are UTF-8 (null: empty). E_OUTOFMEMORY, out untouched.
  static HRESULT Create(const uint32_t* kind, const char* id, const char* name, const uint32_t* tabId,
                        const uint32_t* windowId, IHTMLMouseEvent** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  uint32_t GetKind() override { return m_kind; }
  uint32_t GetReserved1() override { return 0; }
  uint32_t GetReserved2() override { return 0; }
  const WCHAR* GetName() override;
  const WCHAR* GetId() override;

 private:
  HTMLMouseEventImpl() = default;
  ~HTMLMouseEventImpl() override = default;
  // The wide text, made once and kept, so that what a caller holds stays valid.
  const WCHAR* Wide(const std::string& utf8, qv::WString& wide, std::once_flag& once, bool& ok);

  uint32_t m_kind = 0;
  std::string m_id;
  std::string m_name;
  uint32_t m_tabId = 0;
  uint32_t m_windowId = 0;
  std::once_flag m_idOnce;
  std::once_flag m_nameOnce;
  qv::WString m_wideId;
  qv::WString m_wideName;
  bool m_idOk = false;
  bool m_nameOk = false;
};

class HTMLKeyEventImpl : public qv::CHostedObject, public IHTMLKeyEvent {
 public:
  // E_OUTOFMEMORY, out untouched.
  static HRESULT Create(uint32_t keyCode, bool alt, bool ctrl, bool shift, IHTMLKeyEvent** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  bool GetAltKey() override { return m_alt; }
  bool GetCtrlKey() override { return m_ctrl; }
  bool GetExtraFlag() override { return m_extra; }
  bool GetExtraFlagInverse() override { return !m_extra; }
  bool GetShiftKey() override { return m_shift; }
  uint32_t GetKeyCode() override { return m_keyCode; }

 private:
  HTMLKeyEventImpl() = default;
  ~HTMLKeyEventImpl() override = default;

  uint32_t m_keyCode = 0;
  bool m_alt = false;
  bool m_ctrl = false;
  bool m_shift = false;
  bool m_extra = false;
};
