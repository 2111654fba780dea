// How one registration of the instance factory makes its objects (the loader), and how a
// registering call is checked and compared with an earlier registration (the policy).
#pragma once

#include "qvObjectFactory.h"

namespace qv {

// Makes a new object with one reference, or null.
typedef IObject* (*InstanceCreateFunction)();

enum InstanceLoaderKind : uint32_t {
  LOADER_CREATE_FUNCTION = 1,  // a function, or a named export of a module
  LOADER_MODULE_FACTORY = 2,   // a module's class factory
  LOADER_HOST_PATH = 3,        // a module path handed to the module host
};

// Stands where an object factory is expected: QueryInterface answers IObjectFactory too.
class IInstanceLoader : public IObjectFactory {
 public:
  virtual Result Load() = 0;
  virtual Result Unload() = 0;
  virtual uint32_t GetKind() = 0;

 protected:
  ~IInstanceLoader() = default;
};

// Lives for one registering call, on the caller's stack; holds the call's arguments.
class IRegistrationPolicy {
 public:
  virtual Result IsSameRegistration(IInstanceLoader* existing) = 0;
  virtual Result CheckArguments() = 0;
  // A new loader without a reference; the caller takes the first one.
  virtual IInstanceLoader* CreateLoader() = 0;
  virtual uint32_t GetKind() const = 0;

 protected:
  ~IRegistrationPolicy() = default;
};

}  // namespace qv
