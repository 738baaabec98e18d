// The replication settings a log file may be opened with. Replication is not
// built yet: this is the slot its settings fill, so that a configuration
// carrying it is refused today by the manager ("requires
// Pelox::enable_replication") instead of being silently ignored.
#pragma once

namespace zav::pelox {

struct ReplicationConfig {
  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

}  // namespace zav::pelox
