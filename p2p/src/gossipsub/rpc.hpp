// The generated RPC protobuf classes (namespace p2p::gossipsub::pb).
#pragma once

// protoc names the header after the proto's path below the source tree.
#if __has_include("src/gossipsub/rpc.pb.h")
#include "src/gossipsub/rpc.pb.h"
#else
#include "rpc.pb.h"
#endif
