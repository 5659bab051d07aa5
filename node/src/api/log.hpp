// The log target of the local API.
#pragma once

#include "base/log.hpp"

namespace api {
inline const base::Logger kLog{"pellum_node::api"};
}  // namespace api
