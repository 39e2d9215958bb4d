#pragma once

// The handle registry: objects handed to the host are identified by numbers, never pointers.
// The registry keeps each object alive until its number is released; whoever else still holds a
// shared_ptr to the object (a background task finishing a request) keeps it alive after that.
//
// Objects derive from HandleObject so that a look-up can check the kind of object it finds:
// LookupHandle<T> returns null both for an unknown number and for an object of another kind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>

namespace tarvo::capi {

using Handle = std::uintptr_t;

class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// Registers obj under a new number. The first number is 1, numbers are never reused, and 0 is
// never a valid handle; running out of numbers aborts the process.
Handle NewHandle(std::shared_ptr<HandleObject> obj);

// The object registered under h, or null.
std::shared_ptr<HandleObject> LookupHandle(Handle h);

// obj as a T, or null when it is not one.
template <class T>
std::shared_ptr<T> HandleCast(std::shared_ptr<HandleObject> obj) {
  if constexpr (std::is_final_v<T>) {
    // Nothing derives from a final class, so its exact type is the only match: one comparison
    // in place of a walk of the class hierarchy.
    if (obj == nullptr || typeid(*obj) != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(std::move(obj));
  } else {
    return std::dynamic_pointer_cast<T>(std::move(obj));
  }
}

template <class T>
std::shared_ptr<T> LookupHandle(Handle h) {
  return HandleCast<T>(LookupHandle(h));
}

// Drops the registry's reference at once. Unknown numbers, 0 included, are ignored. The object
// is destroyed right away unless a look-up running concurrently holds a copy of the reference;
// then it goes when that copy does.
void ReleaseHandle(Handle h);

// How many handles are registered now.
size_t RegisteredHandles();

// Makes the next NewHandle return next + 1. Only for tests of counter exhaustion.
void SetHandleCounterForTest(Handle next);

}  // namespace tarvo::capi
