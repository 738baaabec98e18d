// Free loopback ports for tests: the kernel picks one (bind to port 0), the
// socket is closed again and the number is returned. Another process may take
// it in between, so a caller that binds it should be ready to ask again.
#pragma once

#include <cstdint>

namespace zav::testing {

[[nodiscard]] uint16_t free_tcp_port();
[[nodiscard]] uint16_t free_udp_port();

}  // namespace zav::testing
