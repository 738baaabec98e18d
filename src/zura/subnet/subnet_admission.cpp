#include "zura/subnet/subnet_admission.h"

namespace zav::zura {

std::optional<VerifiedSubnetContext> SubnetContextStore::get_for_session(uint64_t peer,
                                                                        uint64_t session_id) const {
  auto c = contexts_.read(peer, [&](const VerifiedSubnetContext& v) {
    return v.session_binding == session_id ? std::optional(v) : std::nullopt;
  });
  return c ? *c : std::nullopt;
}

}  // namespace zav::zura
