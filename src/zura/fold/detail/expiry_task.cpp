#include "zura/fold/detail/expiry_task.h"

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::zura::detail {

namespace {

class TaskExpiryHandle final : public ExpiryHandle {
 public:
  explicit TaskExpiryHandle(rt::TaskHandle<void> h) : handle_(std::move(h)) {}

 private:
  rt::TaskHandle<void> handle_;  // aborts on destruction
};

rt::Task<void> expiry_loop(base::Duration period, std::function<bool()> sweep) {
  rt::Interval ticks(period, rt::MissedTick::Burst);
  for (;;) {
    co_await ticks.tick();
    if (!sweep()) co_return;
  }
}

}  // namespace

std::unique_ptr<ExpiryHandle> start_expiry_task(const std::shared_ptr<rt::Runtime>& runtime,
                                                base::Duration period, std::function<bool()> sweep) {
  return std::make_unique<TaskExpiryHandle>(rt::spawn(runtime, expiry_loop(period, std::move(sweep))));
}

}  // namespace zav::zura::detail
