/*
 * Maps an element event's code to a surface event kind, querying the event itself only where the
 * code alone doesn't decide.
 */
#include "UiEventKind.h"

#include "IEventValueData.h"

bool MapUiEventCode(uint32_t code, qv::IObject* event, uint32_t* kind) {
  if (kind == nullptr) {
    return false;
  }
  switch (code) {
    case 0: *kind = UiEventClick; return true;
    case UI_EVENT_CODE_2: *kind = UiEventCode2; return true;
    case UI_EVENT_CODE_128: *kind = UiEventCode128; return true;
    case UI_EVENT_CODE_KEYUP: *kind = UiEventKeyUp; return true;
    case UI_EVENT_CODE_VALUE: {
      qv::CObjectPtr<IEventValueData> value;
      // A value of 5 gives UiEventValueSet and 0 gives UiEventValueClear; without the interface,
      // *kind stays unwritten.
      if (event == nullptr || qv::Failed(value.QueryFrom(event, IID_IEventValueData)) || !value) {
        return false;
      }
      *kind = value->GetValue() != 0 ? UiEventValueSet : UiEventValueClear;
      return true;
    }
    default: return false;
  }
}
