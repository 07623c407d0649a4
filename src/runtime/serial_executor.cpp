/*
 * A marker service registered on an execution context records that a single thread runs it.
 * serial_executor looks for that marker and returns the executor itself when it is present, or a
 * new strand over it otherwise.
 */
#include "runtime/serial_executor.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace ovrel::runtime {

namespace asio = boost::asio;

namespace {

// Present in a context only one thread runs; it holds nothing.
class SingleThreaded : public asio::execution_context::service {
 public:
  using key_type = SingleThreaded;
  static inline asio::execution_context::id id;

  explicit SingleThreaded(asio::execution_context& context) : asio::execution_context::service(context) {}

 private:
  void shutdown() override {}
};

}  // namespace

void mark_single_threaded(asio::execution_context& context) {
  // Checked first because Asio's make_service throws when the service is already registered, so
  // marking a context twice is harmless.
  if (!asio::has_service<SingleThreaded>(context)) asio::make_service<SingleThreaded>(context);
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<SingleThreaded>(context)) return executor;
  return asio::make_strand(executor);
}

}  // namespace ovrel::runtime
