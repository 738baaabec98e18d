// The hook by which bound I/O objects register with their reactor core, so
// that shutting it down cancels their operations and closes them to new
// ones. Internal to this layer.
#pragma once

namespace zav::rt::detail {

class Core;

class IoLink {
 public:
  virtual ~IoLink() = default;
  // Called once, under the core's lock, when the runtime stops.
  virtual void shut() = 0;

 private:
  friend class Core;
  IoLink* prev_ = nullptr;
  IoLink* next_ = nullptr;
};

// False when the runtime has stopped: the object starts closed.
bool register_io(Core& core, IoLink& io);
void unregister_io(Core& core, IoLink& io);

}  // namespace zav::rt::detail
