// The two halves of one DCUtR round, over the stream that carries it.
//
// The peer that accepted the relayed connection starts (`initiate`): it
// sends CONNECT with its addresses, times the answer, sends SYNC and then
// waits half the round trip before dialling, so that both dials leave at
// about the same moment. The peer that made the relayed connection answers
// (`respond`): CONNECT back with its addresses, and it dials as soon as the
// SYNC arrives. Both give back the other side's addresses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/stream.hpp"

namespace p2p::dcutr {

struct Initiated {
  std::vector<Multiaddr> remote_addrs;
  // From our CONNECT to theirs.
  std::chrono::steady_clock::duration rtt{};
};

// Errors: the stream's, kind "bad_message" for a message that does not
// decode or comes out of turn, kind "no_addresses" when the remote names none.
asio::awaitable<base::Result<Initiated>> initiate(Stream& s, std::vector<Multiaddr> ours);
asio::awaitable<base::Result<std::vector<Multiaddr>>> respond(Stream& s, std::vector<Multiaddr> ours);

}  // namespace p2p::dcutr
