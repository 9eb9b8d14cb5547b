#pragma once

#include <new>
#include <utility>

namespace taviro::util {

// Holds a T built in place on first use and never destroyed. For process-wide objects
// that threads may still use while the process exits: a static T would be destroyed
// under them. Use as a function-local static:
//   static util::NeverDestroyed<HostSystem> host("/");
//   return *host;
// Construction is as thread-safe as the static it sits in; T's own methods say how
// they may be shared.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  // No destructor runs T's: that is the point.
  ~NeverDestroyed() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace taviro::util
