#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace p2p::detail {

// A protocol list of one, built outside coroutine bodies (g++ 12 miscompiles
// initializer lists inside them).
inline std::vector<std::string> one_protocol(std::string_view p) { return std::vector<std::string>(1, std::string(p)); }

}  // namespace p2p::detail
