#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace ovrel::runtime {

// Says that only one thread ever runs `context`'s handlers. Its handlers then never overlap, so a strand
// over it would only add a hop through its own queue to every handler.
void mark_single_threaded(boost::asio::execution_context& context);

// An executor whose handlers never run at the same time: `executor` itself when its context is marked
// single-threaded, otherwise a new strand over it.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor);

}  // namespace ovrel::runtime
