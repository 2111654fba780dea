// The tests' control service of the fixture plug-in: it tells the plug-in how to answer and hears
// every call the plug-in gets.
#pragma once

#include "FrameworkGuid.h"
#include "IEventBus.h"

namespace fixture {

inline constexpr GUID IID_IFixtureControl = framework::MakeGuid("6B3C0F11-2A7D-4E52-9C0B-5E1A4F7D2C01");

// The plug-in's object ids besides the default one: A to H.
inline constexpr GUID CLSID_PlugIns[8] = {
    framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000001"), framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000002"),
    framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000003"), framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000004"),
    framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000005"), framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000006"),
    framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000007"), framework::MakeGuid("A0000001-7E11-4C2A-9B3D-000000000008"),
};

class IFixtureControl : public qv::IObject {
 public:
  // What Initialize of the plug-in `objectId` answers.
  virtual HRESULT InitializeAnswer(const GUID& objectId) = 0;
  // Every call: "Initialize", "Uninitialize", "Created", "Destroyed", "Event" with the context.
  virtual void Journal(const GUID& objectId, const char* call, uint32_t contextId) = 0;
  // The priority of the plug-in's aspects.
  virtual uint32_t Priority(const GUID& objectId) = 0;
  // A delivery to the plug-in: the test acts on the event (cancel, handled, result, data, calls).
  virtual void OnEvent(const GUID& objectId, uint32_t contextId, const GUID& topic, IEvent* event) = 0;

 protected:
  ~IFixtureControl() = default;
};

}  // namespace fixture
