// The message reader that Message::decode and Transaction::decode share.
#pragma once

#include "solana/message.hpp"
#include "wire_reader.hpp"

namespace solana::detail {

base::Result<Message> read_message(WireReader& in);

}  // namespace solana::detail
