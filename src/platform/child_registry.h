// Inside the platform layer only: what each half keeps of the children it started and
// has not yet seen end (a process id, a job handle), and the holds that refuse new
// starts while the engine stops them all.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace quarlo::platform {

template <typename Child>
struct ChildRegistry {
  std::mutex mutex;
  std::vector<Child> children;
  int holds = 0;

  // Never destroyed: children may outlive static destruction.
  static ChildRegistry& Get() {
    static ChildRegistry* registry = new ChildRegistry;
    return *registry;
  }

  void Remove(Child child) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase(children, child);
  }
};

// Refuses new starts for as long as it lives.
template <typename Child>
class RegistryStartHold final : public ChildStartHold {
 public:
  RegistryStartHold() {
    ChildRegistry<Child>& registry = ChildRegistry<Child>::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    ++registry.holds;
  }
  ~RegistryStartHold() override {
    ChildRegistry<Child>& registry = ChildRegistry<Child>::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    --registry.holds;
  }
};

}  // namespace quarlo::platform
