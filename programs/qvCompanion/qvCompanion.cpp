// Stand-ins of the product's companion services in one process: the statistics server, the main
// user interface's command channel and the enterprise-policy service. Accepted commands are
// counted and journalled in the user's data folder.
//
//   qvCompanion [--stats] [--ui] [--policy]   serve the services named (all when none is), print
//                                             "ready" once they are offered, end on Ctrl+C (SIGINT,
//                                             SIGTERM)
//   qvCompanion --dump                        print the counters and the journal
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CompanionRequests.h"
#include "CompanionStore.h"
#include "qvCompanionServices.h"
#include "qvCreateObjectFromPath.h"
#include "qvHostedObject.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvModuleLoader.h"
#include "qvStringConvert.h"
#include "qvWString.h"

namespace {

enum class Service { Stats, Ui, Policy };

std::string GuidText(const GUID& id) {
  // The text form of a GUID with braces has 38 characters, 39 with the terminator, so 40 is
  // enough.
  WCHAR text[40] = {};
  StringFromGUID2(id, text, 40);
  return companion::Utf8(text);
}

// Receives the messages of one channel. The service given at construction picks the check that a
// request must pass; what passes is recorded in the store, which all handlers share by reference
// and which must outlive them.
class CServiceHandler : public qv::CHostedObject, public qv::IIpcMessageHandler {
 public:
  CServiceHandler(Service service, companion::CCompanionStore& store) : m_service(service), m_store(store) {}

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    // The cast picks the message-handler base, since the class has two bases and a caller expects
    // a pointer to that interface.
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IIpcMessageHandler)
      return qv::AnswerInterface(static_cast<qv::IIpcMessageHandler*>(this), out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }

  HRESULT OnMessage(void* context, const WCHAR*, qv::IObject* message, qv::IObject**) override {
    // The context is the pointer that main gave to RegisterHandler, the address of the command's
    // static GUID. It tells the two commands of the statistics channel apart.
    const GUID& command = *static_cast<const GUID*>(context);
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    // Without a message the request stays null, and each of the checks answers that with
    // E_INVALIDARG.
    if (message != nullptr) request.QueryFrom(message, qv::IID_IKeyValueCollection);
    switch (m_service) {
      case Service::Stats: return OnStats(command, request);
      case Service::Ui: return OnUi(request);
      case Service::Policy: return OnPolicy(request);
    }
    return E_NOTIMPL;
  }

 private:
  HRESULT OnStats(const GUID& command, qv::IKeyValueCollection* request) {
    // Whatever is not a write is read as a usage event; main registers just these two commands on
    // the statistics channel.
    if (command == qv::CMDID_STATSSERVER_WRITEREQUEST) {
      companion::StatsWrite write;
      HRESULT hr = companion::CheckStatsWrite(request, write);
      if (FAILED(hr)) return hr;
      // The counter is the real result of a write: if it cannot be stored the sender gets E_FAIL
      // and no journal line is made. The result of the journal line does not change the answer.
      if (!m_store.AddCounter(write.source, write.key, write.date, write.action, write.value)) return E_FAIL;
      m_store.Journal("stats", "write " + companion::Utf8(write.key) + " " + std::to_string(write.value));
      return S_OK;
    }
    companion::UsageEvent event;
    HRESULT hr = companion::CheckUsageEvent(request, event);
    if (FAILED(hr)) return hr;
    // Event 12 with sub-id 3 and one pair gives "event 12 3 name=value". The two flags are checked
    // but not written down.
    std::string detail = "event " + std::to_string(event.eventId) + " " + std::to_string(event.subId);
    for (const auto& pair : event.pairs) detail += " " + companion::Utf8(pair.first) + "=" + companion::Utf8(pair.second);
    m_store.Journal("stats", detail);
    return S_OK;
  }
  HRESULT OnUi(qv::IKeyValueCollection* request) {
    GUID command = {};
    HRESULT hr = companion::CheckUiCommand(request, command);
    if (FAILED(hr)) return hr;
    std::string detail = "command " + GuidText(command);
    GUID extra = {};
    // CheckUiCommand has already refused a key 2 of another type, so this adds the second GUID
    // just when there is one.
    if (request->GetGuid(2, &extra)) detail += " " + GuidText(extra);
    m_store.Journal("ui", detail);
    return S_OK;
  }
  HRESULT OnPolicy(qv::IKeyValueCollection* request) {
    HRESULT hr = companion::CheckPolicyWhitelist(request);
    if (FAILED(hr)) return hr;
    m_store.Journal("policy", "whitelist 2");
    return S_OK;
  }

  const Service m_service;
  companion::CCompanionStore& m_store;
};

// Global because a console control handler is given no context of its own. It is set before the
// handler is installed.
HANDLE g_stopEvent = nullptr;

// Runs on a thread other than main's, so it does no more than set the event; main then closes the
// channels itself. FALSE passes other control events to the next handler.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  SetEvent(g_stopEvent);
  return TRUE;
}

qv::WString OwnFolder() {
  WCHAR path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // If the name cannot be had the length is 0, the text is empty, no slash is found and the result
  // is the current folder.
  qv::WString text(path, length);
  size_t slash = text.find_last_of(TEXT("\\/"));
  // The separator is left out, so "C:\app\qvCompanion.exe" gives "C:\app" and the caller adds its
  // own backslash.
  return slash == qv::WString::npos ? TEXT(".") : text.substr(0, slash);
}

}  // namespace

// Starts in a fixed order: options, store, stop handling, library, channels. The exit code is 2
// for an unknown option, 1 when a stage of the start fails, and 0 after a dump or a normal stop.
int main(int argc, char** argv) {
  bool dump = false;
  std::vector<Service> services;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--dump") {
      dump = true;
    } else if (option == "--stats") {
      services.push_back(Service::Stats);
    } else if (option == "--ui") {
      services.push_back(Service::Ui);
    } else if (option == "--policy") {
      services.push_back(Service::Policy);
    } else {
      fprintf(stderr, "qvCompanion: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (services.empty()) services = {Service::Stats, Service::Ui, Service::Policy};

  // Declared before the channels and so destroyed after them, since the handlers keep a reference
  // to it.
  companion::CCompanionStore store;
  if (!store.Open(companion::DataFolder())) {
    fprintf(stderr, "qvCompanion: the store in the data folder cannot be opened\n");
    return 1;
  }
  // Placed before the stop handling and the library, so that a dump needs neither, and it takes
  // precedence over any service options.
  if (dump) {
    fputs(store.Dump().c_str(), stdout);
    return 0;
  }

  // Before the channels start their delivery threads, so that a stop reaches the handler alone.
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stopEvent == nullptr || !SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
    fprintf(stderr, "qvCompanion: no stop handler\n");
    return 1;
  }
  // Needs both the event and the console handler in place, because the starter's end arrives
  // through one or the other.
  if (!companion::EndWithOwner(g_stopEvent)) {
    fprintf(stderr, "qvCompanion: the process that started it has ended\n");
    return 1;
  }

  // Declared before the objects made from its library, so it is destroyed after them.
  qv::CModuleLoader loader;
  // A full path beside the program, so the library does not depend on the current folder or the
  // search path.
  qv::WString library = OwnFolder() + TEXT("\\qvIPC.dll");
  qv::CObjectPtr<qv::IIpcManager> ipc;
  if (qv::Failed(loader.Load(library.c_str())) ||
      qv::Failed(loader.CreateObject(qv::CLSID_IpcObject, qv::IID_IIpcManager, ipc.ReceiveVoid())) || !ipc) {
    fprintf(stderr, "qvCompanion: the inter-process library cannot be loaded\n");
    return 1;
  }
  // Stays 1 if the session cannot be found. The number becomes part of the user interface's
  // channel name, which gives each session its own channel.
  DWORD session = 1;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  std::vector<qv::CObjectPtr<qv::IIpcServerChannel>> channels;
  // Static because RegisterHandler gets the addresses of these four as contexts, and OnMessage
  // reads through them when a message arrives.
  static const GUID WRITE = qv::CMDID_STATSSERVER_WRITEREQUEST;
  static const GUID EVENT = qv::CMDID_STATSSERVER_USAGEEVENT;
  static const GUID UI = qv::CMDID_MAIN_UI_COMMAND;
  static const GUID POLICY = qv::CMDID_POLICY_WHITELIST;
  for (Service service : services) {
    CStringW name;
    std::vector<const GUID*> commands;
    if (service == Service::Stats) {
      name = qv::STATS_SERVER_CHANNEL;
      commands = {&WRITE, &EVENT};
    } else if (service == Service::Ui) {
      name.Format(qv::MAIN_UI_CHANNEL_FORMAT, static_cast<int>(session));
      commands = {&UI};
    } else {
      name = qv::POLICY_WHITELIST_CHANNEL;
      commands = {&POLICY};
    }
    qv::CObjectPtr<qv::IIpcServerChannel> channel;
    qv::CObjectPtr<CServiceHandler> handler;
    handler.Attach(new CServiceHandler(service, store));
    handler->AddRef();
    bool ok = SUCCEEDED(ipc->CreateServerChannel(name.GetString(), channel.Receive())) && channel;
    for (const GUID* command : commands) {
      // Once ok is false nothing more is called, so a channel that could not be created is not
      // touched.
      ok = ok && SUCCEEDED(channel->RegisterHandler(*command, handler, const_cast<GUID*>(command)));
    }
    // Opened after its handlers are registered, so that the first message already finds one.
    if (!ok || FAILED(channel->Open())) {
      fprintf(stderr, "qvCompanion: the channel %s cannot be offered\n", companion::Utf8(name.GetString()).c_str());
      // One channel that fails ends the whole start, and those opened in earlier rounds are closed
      // again.
      for (auto& open : channels) open->Close();
      return 1;
    }
    channels.push_back(channel);
  }
  // Printed when all channels are open, so a starter that waits for it can connect at once. The
  // flush is needed because output to a pipe is buffered and would otherwise stay here during the
  // wait.
  printf("ready\n");
  fflush(stdout);
  WaitForSingleObject(g_stopEvent, INFINITE);
  // Closed while the store still exists, as a handler may be called until then.
  for (auto& channel : channels) channel->Close();
  return 0;
}
