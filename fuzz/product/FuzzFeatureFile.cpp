// The reader of "features.json" on arbitrary text: a refusal is a clean false; what it accepts
// stays inside the file's limits.
#include <string>

#include "FeatureFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qvproduct::FeatureSet features;
  std::string reason;
  if (qvproduct::ParseFeatureFile(text, features, reason)) {
    if (features.size() > qvproduct::MAX_FEATURES) __builtin_trap();
    for (const auto& [id, feature] : features) {
      const qvproduct::FeatureDefinition& definition = feature.second;
      if (definition.name.empty() || definition.name.size() > qvproduct::MAX_FEATURE_TEXT) __builtin_trap();
      for (uint64_t reserved : {0u, 1u, 5u})
        if (definition.data.count(reserved) != 0) __builtin_trap();
    }
  } else if (reason.empty()) {
    __builtin_trap();
  }
  return 0;
}
