#pragma once
// What a COPY object holds for its server connection: a checkout taken from
// the pool for that COPY alone (Owned), or the mark of a COPY on a
// PgTransaction's pin (Pinned), which never locks the slot nor takes its
// checkout: commit, rollback and release keep owning it.

#include "core/pool/pooled_client.hpp"
#include "core/sessions/session_slot.hpp"

#include <variant>

namespace zun::core {

using ConnKeepalive = std::variant<PooledClient, PinnedCopyMark>;

}  // namespace zun::core
