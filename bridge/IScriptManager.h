// The dispatcher of extension messages as the tabs see it: the tab calls back after a document
// has loaded and after every tab update.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qvModuleLifetimeMgr.h"
#include "qvObject.h"

class TabInstance;
class IDOMDocument;
class IDOMContentLoadedEvent;

class IScriptManager : public qv::IObject {
 public:
  // Answers the extension from the event's property bag once the DOMContentLoaded subscribers ran.
  virtual bool SendDomLoadedResponses(uint32_t browserKind, TabInstance* tab, int32_t frameId,
                                      IDOMContentLoadedEvent* event) = 0;
  // Called at the end of every tab update; does nothing and answers true.
  virtual bool NotifyTabUpdated(uint32_t browserKind, TabInstance* tab, IDOMDocument* document) = 0;
  virtual qv::IModuleLifetimeMgr* GetHost() = 0;
  virtual void SetHost(qv::IModuleLifetimeMgr* host) = 0;
  virtual qv::Result Attach(qv::IModuleLifetimeMgr* host) = 0;

 protected:
  ~IScriptManager() = default;
};
