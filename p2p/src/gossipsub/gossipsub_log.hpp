// The log target of gossipsub, shared by its router and its handler.
#pragma once

#include "base/log.hpp"

namespace p2p::gossipsub {

inline const base::Logger kLog{"libp2p::gossipsub"};

}  // namespace p2p::gossipsub
