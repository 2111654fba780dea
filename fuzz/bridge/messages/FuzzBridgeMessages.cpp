// Extension message text through the JSON reader (message and snapshot modes) and, when it is an
// object, through the dispatcher and the page-call proxy, with a sender that only records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "INativeHostSender.h"
#include "FakeComponent.h"
#include "JsonText.h"
#include "NoTabModel.h"
#include "ScriptManager.h"
#include "qvHostedObject.h"
#include "qvInstanceFactory.h"
#include "qvNewObject.h"

namespace {

class CRecordingSender : public INativeHostSender {
 public:
  HRESULT Send(qv::IObject*, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    ++m_sent;
    return S_OK;
  }
  uint64_t m_sent = 0;
};

ScriptManager* Manager(CRecordingSender& sender) {
  static ScriptManager* manager = [&sender] {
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
      manager->OnMessage(message);
    }
  }
  // Answers and events never send anything.
  if (sender.m_sent != 0) __builtin_trap();
  return 0;
}
