// The CPUs this process may run on: its affinity mask, which `taskset`,
// cgroup cpusets and container runtimes narrow, rather than the CPUs the
// machine has. Thread pools and shard counts are sized from it.
#pragma once

namespace zav::base {

// The number of CPUs in the calling thread's affinity mask (which a process
// started under `taskset` shares with every thread it starts); at least 1.
// Read afresh on every call. Safe for concurrent use.
[[nodiscard]] unsigned available_cpus() noexcept;

}  // namespace zav::base
