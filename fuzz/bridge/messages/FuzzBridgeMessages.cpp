// Extension message text through the JSON reader (message and snapshot modes) and, when it is an
// object, through the dispatcher and the page-call proxy, with a sender that only records.
#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "INativeHostSender.h"
#include "FakeComponent.h"
#include "JsonText.h"
#include "NoTabModel.h"
#include "RequestParam.h"
#include "ScriptManager.h"
#include "qvHostedObject.h"
#include "qvInstanceFactory.h"
#include "qvModuleLoader.h"
#include "qvNewObject.h"
#include "qvPathExpansion.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvWString.h"

namespace {

constexpr char kSilo[] = "{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}";

class CRecordingSender : public INativeHostSender {
 public:
  HRESULT Send(qv::IObject*, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    ++m_sent;
    return S_OK;
  }
  std::atomic<uint64_t> m_sent{0};
};

// The requests that the extension hears an answer to; no other message sends anything.
bool IsAnsweredRequest(const Json::Value& message) {
  static const std::set<std::string> answered = {
      "qvSettingsGet", "qvSettingsSet", "qvSettingsIncrement", "Get_SitelumeSearchURLs", "productInfo",
      "resolveIp", "getExtensionFeedbackParams", "getLandingPageParams", "ShowKeepChangeDlg"};
  std::string name;
  return JsonMember::ReadText(message, "messageName", name) && answered.count(name) != 0;
}

// A private installation whose install folder is the build's bin folder, so that the dispatcher
// finds the product's settings store and fills its table.
void InstallSettingsStore() {
  namespace fs = std::filesystem;
  static const fs::path root = fs::temp_directory_path() / ("qvfuzzbridge" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(root / "data");
  fs::create_directories(root / "Program Files" / "Korvane");
  const fs::path ini = root / "Program Files" / "Korvane" / "isolate.ini";
  std::ofstream(ini, std::ios::binary | std::ios::trunc) << "[isolation]\r\nsilo=" << kSilo << "\r\n";
  fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  qvp::SetDriveFolder('C', root.string());
  qvp::SetConfigFolder(qvp::ConfigKey::Root, root.string());
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, (root / "data").string());
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  qvp::ResetRegistry();
  qv::CSiloInfo::ResetForTest();
  qv::CPathExpansion::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest(TEXT("C:\\Program Files\\Korvane\\bin\\module.dll"));
  const std::string silo = kSilo;
  const std::string bin = QV_BIN_DIR;
  qv::CRegistry map;
  map.Open(HKEY_LOCAL_MACHINE,
           (TEXT("Software\\Korvane\\Isolation\\") + qv::WString(silo.begin(), silo.end()) +
            TEXT("\\Quillon\\PathExpansionMap"))
               .c_str(),
           KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE);
  map.SetStringValue(TEXT("QVROOTX64"), qv::WString(bin.begin(), bin.end()).c_str());
  map.SetStringValue(TEXT("INSTALLDIR64"), TEXT("C:\\Program Files\\Korvane"));
}

// libFuzzer keeps the coverage counters of every instrumented library it saw load; one unloaded
// during the run leaves them unmapped. Window threads load and free the input-method library
// each time, so it is held for the whole run.
void PinInputMethodLibrary() {
  WCHAR folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const qv::WString path = qv::WString(folder, length) + TEXT("\\imm32.dll");
  LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The inter-process library is loaded and freed in the same way by the requests that reach the
// companion services.
void PinIpcLibrary() {
  static qv::CModuleLoader* const ipc = new qv::CModuleLoader;
  ipc->LoadIpcLibrary();
}

ScriptManager* Manager(CRecordingSender& sender) {
  static ScriptManager* manager = [&sender] {
    PinInputMethodLibrary();
    InstallSettingsStore();
    PinIpcLibrary();
    qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_UsageStats, &bridge_test::CFakeUsageStats::Create);
    ScriptManager* made = qv::NewCountedObject([] { return new bridge_test::CScriptManagerWithoutTabModel(); });
    made->Initialize(&sender);
    made->GetScriptProxy()->SetSender(&sender);
    return made;
  }();
  return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CRecordingSender sender;
  ScriptManager* manager = Manager(sender);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Json::Value document;
  JsonText::ParseDocument(text, document);
  Json::Value message;
  if (SUCCEEDED(JsonText::ParseMessage(text, message))) {
    std::string written;
    JsonText::Write(message, written);
    if (message.isObject()) {
      const uint64_t before = sender.m_sent.load();
      manager->OnMessage(message);
      if (sender.m_sent.load() != before && !IsAnsweredRequest(message)) __builtin_trap();
    }
  }
  return 0;
}
