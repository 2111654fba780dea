// The exported user-session plug-in: the object the service host starts and stops, which owns the
// channel to the browser extension's native-messaging hosts, the route from each browser window to
// the host that serves it, and the pool on which extension messages are handled.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "INativeHostSender.h"
#include "IServicePlugin.h"
#include "JsonObjectScan.h"
#include "NativeHostMessage.h"
#include "TLK_WorkItemPool.h"
#include "UserSessionChromePluginBlocks.h"
#include "UserSessionChromePluginShares.h"
#include "UserSessionSeam.h"
#include "qvCriticalSection.h"
#include "qvEvent.h"
#include "qvHostedObject.h"
#include "qvIpc.h"
#include "qvObject.h"
#include "qvStringObject.h"
#include "qvThread.h"
#include "qvWString.h"

class UIThreadImpl;
class JScriptProxy;

class UserSessionChromePlugin : public qv::CHostedObject,
                                public IServicePlugin,
                                public INativeHostSender {
 public:
  // What Initialize answers while the process-wide UI-thread object cannot be had.
  static constexpr qv::Result RESULT_NO_UI_THREAD = static_cast<qv::Result>(0x8001000Eu);
  // What may wait in the pool at once, so that a peer cannot grow memory without bound; a host
  // past its part of it is not read until the pool has caught up.
  static constexpr size_t MAX_QUEUED_MESSAGES = 4096;
  static constexpr size_t MAX_QUEUED_BYTES = 32u * 1024u * 1024u;
  static constexpr size_t MAX_ROUTES = 65536;

  // (browser kind, window id)
  using RouteKey = std::pair<uint32_t, uint32_t>;

  UserSessionChromePlugin();
  ~UserSessionChromePlugin() override;

  // Takes the process-wide UI-thread object, which starts the UI thread on first use; a UI thread
  // held before is released.
  qv::Result Initialize() override;

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  // IServicePlugin
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT NoOp() override;

  // INativeHostSender: along the route of the message's (key 4, key 3).
  HRESULT Send(qv::IObject* message, qv::IObject** reply) override;

  // The channel's handler (on the library's delivery thread): greetings reset their host; answers
  // to waiting page requests are dispatched here; everything else goes to the pool, parsed.
  HRESULT OnChannelMessage(const WCHAR* sender, qv::IObject* message, qv::IObject** reply);

  // Routes; the least recently set one goes when MAX_ROUTES are kept.
  bool AddRoute(uint32_t browserKind, uint32_t windowId, qv::WStringView endpoint);
  bool FindRoute(uint32_t browserKind, uint32_t windowId, qv::WString& endpoint);
  size_t RouteCount();
  // A host's greeting: its routes of that kind go, every browser window closes, DOM listeners go.
  bool ResetHost(uint32_t browserKind, const WCHAR* sender);

  // For tests: the operations of the other subsystems; set before Start.
  void SetSeam(const UserSessionSeam& seam) { m_seam = seam; }
  // For tests: the intake's shares of the pool's queue.
  CIntakeShares& IntakeShares() { return m_shares; }
  // The channel's name for this process's user; empty without a SID.
  static qv::WString ChannelName();

  // The key-2 text object of a message collection and its narrow text, which stays valid while
  // `text` is held. E_INVALIDARG for null, E_FAIL without a text object.
  static HRESULT GetPayload(qv::IKeyValueCollection* message, qv::CObjectPtr<qv::IString>& text,
                            std::string_view& utf8);
  // The parse of an extension message: a JSON object with at least one member, valid UTF-8.
  static HRESULT ParsePayload(std::string_view utf8, Json::Value& out);
  // "windowId" by jsoncpp's unsigned 32-bit rules, read without relying on a throw.
  static HRESULT ReadWindowId(const Json::Value& message, uint32_t& windowId);
  // Whether the payload is a host's greeting ("nmhhello" or "goodbye" at its start).
  static bool IsGreeting(std::string_view utf8);
  // What one pass over the payload tells. Worker and Answer: sure that ParsePayload takes it and
  // that its "windowId" reads as `windowId`; Worker: no answer, its tree can be built on the worker;
  // Answer: a page method's answer ("chromeHtmlMessage", a text "method_name" that is no HTML
  // event), whose members `top` notes. Reader: only the reader's tree can tell.
  enum class Intake { Reader, Worker, Answer };
  static Intake ScanIntake(std::string_view utf8, JsonObjectScan::TopLevel& top, uint32_t& windowId);
  // Whether a parsed message answers a page request: it is dispatched on the delivering thread.
  static bool IsAnswer(const Json::Value& message);

 private:
  // The start-up thread: its Run is the start-up pass.
  class CStartupThread : public qv::CThread {
   public:
    explicit CStartupThread(UserSessionChromePlugin* plugin) : m_plugin(plugin) {}
    ~CStartupThread() override = default;

   protected:
    DWORD Run() override { return static_cast<DWORD>(m_plugin->StartupPass()); }

   private:
    UserSessionChromePlugin* m_plugin;
  };

  // One message of the intake on its way to a worker.
  class CIntakeItem;

  struct Route {
    qv::WString endpoint;
    std::list<RouteKey>::iterator age;
  };

  HRESULT StartupPass();
  HRESULT RegisterChannelHandler();
  HRESULT SendReconnect();
  void Teardown();
  // A parsed message: its route, then the dispatcher.
  HRESULT ProcessMessage(qv::IObject* scriptManager, uint32_t browserKind, Json::Value& message, uint32_t windowId,
                         qv::WStringView sender);
  // An answer read from the pass over its text: its route, then the proxy; S_FALSE when the
  // reader's tree must tell it.
  HRESULT ProcessPlainAnswer(qv::IObject* scriptManager, uint32_t browserKind, const JsonObjectScan::TopLevel& answer,
                             uint32_t windowId, qv::WStringView sender);
  static bool IsHtmlEvent(const Json::Value& message);

  // Counted snapshots of what Stop releases.
  qv::CObjectPtr<qv::IIpcServerChannel> SnapshotChannel();
  qv::CObjectPtr<qv::IObject> SnapshotScriptManager();
  qv::CObjectPtr<JScriptProxy> SnapshotProxy();

  // Intake: refused once stopping; Stop waits for the deliveries already inside. Gives the
  // dispatcher as it stands (null before the start-up pass has made it).
  bool EnterDelivery(qv::CObjectPtr<qv::IObject>& scriptManager);
  void LeaveDelivery();

  UserSessionSeam m_seam;
  qv::CObjectPtr<qv::IObject> m_broker;
  bool m_initialized = false;
  bool m_started = false;
  bool m_stopped = false;
  bool m_poolStarted = false;
  qv::CCriticalSection m_startStopLock;

  // Guards the three members below, the stopping flag and the delivery count.
  qv::CCriticalSection m_stateLock;
  qv::CObjectPtr<qv::IIpcServerChannel> m_channel;
  qv::CObjectPtr<qv::IObject> m_scriptManager;
  qv::CObjectPtr<JScriptProxy> m_proxy;
  bool m_stopping = false;
  size_t m_deliveries = 0;
  qv::CEvent m_deliveriesDone;  // set once stopping with no delivery inside

  CIntakeShares m_shares{MAX_QUEUED_MESSAGES, MAX_QUEUED_BYTES};
  // Outlives the pool, which frees the items it did not run.
  CIntakeBlocks m_blocks;

  tlk::CWorkItemPool m_pool;
  CStartupThread m_startupThread{this};

  qv::CCriticalSection m_routeLock;
  std::map<RouteKey, Route> m_routes;
  std::list<RouteKey> m_routeAges;  // oldest first

  UIThreadImpl* m_uiThread = nullptr;  // one reference, from Initialize to destruction
};
