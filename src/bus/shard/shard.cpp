#include "bus/shard/shard.h"

namespace zav::bus {

ShardMutex::ShardMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mu_, &attr);
  pthread_mutexattr_destroy(&attr);
}

ShardMutex::~ShardMutex() { pthread_mutex_destroy(&mu_); }

void ShardMutex::lock() {
  if (pthread_mutex_lock(&mu_) != 0) base::fatal("shard lock: pthread_mutex_lock failed");
}

void ShardMutex::unlock() { pthread_mutex_unlock(&mu_); }

}  // namespace zav::bus
