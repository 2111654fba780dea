// The product's feature manager (an outside component, object id = interface id): hands out
// features by id. Each feature carries three key/value collections (data, properties, settings);
// its data holds the id (key 0, GUID), the name (key 1, string object) and a change counter
// (key 5, unsigned 64-bit) that grows whenever the feature changes.
#pragma once

#include <windows.h>

#include "qvIValueCollection.h"
#include "qvObject.h"

namespace qv {

// {CA8F610F-7F4C-4C40-B435-5A925875B2F9}
inline constexpr GUID CLSID_FeatureManager = {
    0xCA8F610F, 0x7F4C, 0x4C40, {0xB4, 0x35, 0x5A, 0x92, 0x58, 0x75, 0xB2, 0xF9}};
inline constexpr GUID IID_IFeatureManager = CLSID_FeatureManager;
// {7C1E5A02-93B4-4D8E-A1F6-2B0C9D7E4A51}: the feature object's own face.
inline constexpr GUID IID_IFeature = {0x7C1E5A02, 0x93B4, 0x4D8E, {0xA1, 0xF6, 0x2B, 0x0C, 0x9D, 0x7E, 0x4A, 0x51}};
// {E5176C6E-4695-49AA-9297-378FB3048696}: the feature's current state.
inline constexpr GUID IID_IFeatureState = {
    0xE5176C6E, 0x4695, 0x49AA, {0x92, 0x97, 0x37, 0x8F, 0xB3, 0x04, 0x86, 0x96}};

// Keys of a feature's data collection.
enum FeatureDataKey : uint64_t {
  FEATURE_DATA_ID = 0,
  FEATURE_DATA_NAME = 1,
  FEATURE_DATA_CHANGE_COUNTER = 5,
};

class IFeatureManager : public IObject {
 public:
  // The feature (an IFeature) with one reference; NotFound-like failure when it is not known.
  virtual Result GetFeature(const GUID& featureId, IObject** out) = 0;

 protected:
  ~IFeatureManager() = default;
};

class IFeature : public IObject {
 public:
  virtual Result GetData(IKeyValueCollection** out) = 0;
  virtual Result GetProperties(IKeyValueCollection** out) = 0;
  virtual Result GetSettings(IKeyValueCollection** out) = 0;

 protected:
  ~IFeature() = default;
};

class IFeatureState : public IObject {
 public:
  // A collection whose item at key 0 is the feature's current data collection. A state handed
  // out never changes afterwards: a change of the feature gives a new state object.
  virtual Result GetState(IKeyValueCollection** out) = 0;

 protected:
  ~IFeatureState() = default;
};

}  // namespace qv
