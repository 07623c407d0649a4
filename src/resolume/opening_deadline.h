#pragma once

// Include only where a WebSocket session is opened: it pulls in Beast.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "resolume/buffered_stream.h"

namespace ovrel {

// Lifts the deadline that opening a connection put on its TCP stream, once the opening is done.
//
// Beast lifts a stream's deadline only from operations that are not in flight, and the buffer under the
// WebSocket layer completes a write before the socket has: the handshake's request may still be on its
// way when the handshake itself completes. A deadline left on that write stays on the stream, and cuts
// the first later write that has to wait for a slow reader, seconds into the session. So the buffer is
// drained first. The error is the drain's; the deadline then still holds.
template <class NextLayer>
boost::asio::awaitable<boost::beast::error_code> lift_opening_deadline(BufferedStream<NextLayer>& stream) {
  auto [ec] = co_await stream.async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) boost::beast::get_lowest_layer(stream).expires_never();
  co_return ec;
}

}  // namespace ovrel
