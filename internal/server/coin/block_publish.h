// Publication of a block candidate on the bus, shared by both coin
// back-ends.
//
// Thread-safety: called from any connection task. Takes the server's SLock
// for every use, re-creation and destruction of PubCh, and no other lock.
#pragma once

#include <string_view>

#include "internal/server/coin/server_context.h"

namespace coin {

// Sends (topic, payload) as one two-part message on server.PubCh. A missing
// PubCh (an earlier send failed) is made first from the configured "pub"
// endpoints; a socket that cannot be made ends the process. A failed send
// destroys the socket, leaves PubCh missing for the next candidate and logs
// "[server]" "blk" with the error; a good one logs "blk" "sent". The
// candidate is never retried. True when the message was handed to the bus.
[[nodiscard]] bool PublishBlock(ServerContext& server, std::string_view topic,
                                std::string_view payload);

}  // namespace coin
