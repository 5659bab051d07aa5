// The log target of the networking stack, shared by its modules.
#pragma once

#include "base/log.hpp"

namespace p2p {

inline const base::Logger kLog{"libp2p"};

}  // namespace p2p
