// The class a replica puts in its sync requests: the leader's bandwidth
// budget admits the answer by it. Kept apart from the message records so
// that configuration headers can name it without the node's send side.
#pragma once

#include <cstdint>

namespace zav::zura::replication {

enum class TrafficClass : uint8_t { Foreground = 0, Background = 1, Priority = 2 };

}  // namespace zav::zura::replication
