/*
 * Runtime's state lives in Impl: an io_context kept running by a work guard, a thread pool for
 * blocking jobs, and the io threads that start() creates. start() launches thread_count threads,
 * each calling io.run(). stop() releases the guard, stops the context, joins those threads and
 * then joins the blocking pool. Both take the lifecycle mutex, so a start racing a stop either
 * runs first or sees stopped and does nothing.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/serial_executor.h"

namespace ovrel::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
  Impl(std::size_t io_threads, std::size_t blocking_threads)
      : blocking(blocking_threads),
        io(static_cast<int>(io_threads)),
        work(io.get_executor()),
        thread_count(io_threads) {
    // With one io thread the context is marked, so serial_executor hands back its executor
    // unchanged instead of wrapping it in a strand.
    if (io_threads == 1) mark_single_threaded(io);
  }

  // Declared first so it outlives the io_context: destroying the io_context destroys suspended tasks,
  // which may still hold executors of the blocking pool.
  asio::thread_pool blocking;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::size_t thread_count;
  std::mutex lifecycle;
  std::vector<std::thread> threads;
  bool started = false;
  bool stopped = false;
};

std::size_t Runtime::default_io_threads() { return 1; }

// A count of zero is raised to one, so the io_context gets a running thread and the pool can take
// jobs.
Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(io_threads, 1),
                                   std::max<std::size_t>(blocking_threads, 1))) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (std::size_t i = 0; i < impl_->thread_count; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

void Runtime::stop() {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Releasing the guard alone would let run() keep going until the queue drains; io.stop() makes
  // every run() return promptly, so the joins below finish while suspended coroutines stay
  // unresumed.
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  impl_->blocking.join();
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }
std::size_t Runtime::io_thread_count() const { return impl_->thread_count; }

bool Runtime::in_io_thread() const { return impl_->io.get_executor().running_in_this_thread(); }
bool Runtime::in_blocking_pool() const { return impl_->blocking.get_executor().running_in_this_thread(); }

}  // namespace ovrel::runtime
