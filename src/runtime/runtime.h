#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace ovrel::runtime {

// The asynchronous runtime: one io_context run by a pool of threads, plus a separate pool of threads for
// blocking work (files), so a slow disk never holds up a network task.
class Runtime {
 public:
  // One. The program's network work is one WebSocket session whose reading, copying and writing run in
  // order on that thread, with no strand in between; more I/O threads only hand that work between
  // threads (measured: copying a parameter to 64 effects at 1,000 updates a second keeps up on one thread
  // and falls behind on two or four). Files and other blocking work have their own pool.
  static std::size_t default_io_threads();

  explicit Runtime(std::size_t io_threads = default_io_threads(), std::size_t blocking_threads = 2);
  ~Runtime();  // stops
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the io threads. Work posted before start waits for it. A Runtime is started at most once.
  void start();
  // Stops the io threads (pending tasks stay suspended and are destroyed with the Runtime) and waits for
  // the blocking pool to finish the jobs it holds, so a file write under way is not cut short.
  // Must not be called from one of the Runtime's own threads. Idempotent.
  void stop();

  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking_executor() const;
  std::size_t io_thread_count() const;

  bool in_io_thread() const;
  bool in_blocking_pool() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrel::runtime
