#include "resolume/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "runtime/timer.h"
#include "runtime/waiter.h"

namespace ovrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Lookups whose thread has not ended. A resolver that never answers leaves its threads waiting for the
// C library's own time-out; past this many the next lookup fails at once instead of starting another.
constexpr std::size_t kMaxLookupThreads = 32;

std::atomic<std::size_t> g_in_flight{0};

std::mutex g_server_mutex;
std::optional<asio::ip::udp::endpoint> g_name_server;

std::optional<asio::ip::udp::endpoint> configured_name_server() {
  std::lock_guard lock(g_server_mutex);
  return g_name_server;
}

std::optional<std::uint16_t> numeric_port(const std::string& port) {
  std::uint16_t value = 0;
  const char* end = port.data() + port.size();
  auto [next, ec] = std::from_chars(port.data(), end, value);
  if (ec != std::errc() || next != end || port.empty()) return std::nullopt;
  return value;
}

// The per-thread resolver state of glibc: only this thread's queries go to `server`.
void use_name_server_on_this_thread(const std::optional<asio::ip::udp::endpoint>& server) {
#if defined(__GLIBC__)
  if (!server || !server->address().is_v4()) return;
  res_init();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port());
  const auto bytes = server->address().to_v4().to_bytes();
  std::memcpy(&address.sin_addr, bytes.data(), bytes.size());
  _res.nscount = 1;
  _res.nsaddr_list[0] = address;
  // As long as the C library allows: a server that never answers holds the lookup for a minute, longer
  // than any deadline of the program.
  _res.retrans = RES_MAXRETRANS;
  _res.retry = 2;
#else
  (void)server;
#endif
}

LookupOutcome system_lookup(const std::string& host, const std::string& port,
                            const std::optional<asio::ip::udp::endpoint>& server) {
  use_name_server_on_this_thread(server);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return LookupFailed{std::error_code(errno, std::generic_category()).message()};
    return LookupFailed{::gai_strerror(rc)};
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// One lookup: its thread and the waiting task meet here; whoever claims the waiter first decides.
struct LookupJob {
  std::string host;
  std::string port;
  std::optional<asio::ip::udp::endpoint> server;
  std::shared_ptr<runtime::detail::Waiter> waiter = std::make_shared<runtime::detail::Waiter>();
  std::optional<LookupOutcome> outcome;  // written by the thread that claimed the waiter
};

// Starts the lookup's thread; false (with the outcome set) when no thread may be started.
bool start_thread(const std::shared_ptr<LookupJob>& job) {
  if (g_in_flight.fetch_add(1) >= kMaxLookupThreads) {
    g_in_flight.fetch_sub(1);
    job->outcome = LookupFailed{"too many name lookups pending"};
    return false;
  }
  try {
    std::thread([job] {
      LookupOutcome outcome = system_lookup(job->host, job->port, job->server);
      if (job->waiter->claim()) {
        job->outcome = std::move(outcome);
        job->waiter->wake(runtime::detail::WakeReason::Notified);
      }
      g_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_in_flight.fetch_sub(1);
    job->outcome = LookupFailed{e.what()};
    return false;
  }
  return true;
}

// The lookup's answer; nothing when the awaiting coroutine was cancelled first.
asio::awaitable<void> await_answer(std::shared_ptr<LookupJob> job, std::optional<LookupOutcome>& answer) {
  bool started = true;
  auto enlist = [&job, &started] {
    started = start_thread(job);
    return !started;
  };
  const runtime::detail::WakeReason reason = co_await job->waiter->wait(enlist);
  if (!started || reason == runtime::detail::WakeReason::Notified) answer = std::move(job->outcome);
}

}  // namespace

asio::awaitable<LookupOutcome> lookup_host(std::string host, std::string port, Clock::time_point deadline) {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  const std::optional<std::uint16_t> port_number = numeric_port(port);
  if (!ec && port_number) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, *port_number)};

  const auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) co_return LookupTimedOut{};
  auto job = std::make_shared<LookupJob>();
  job->host = std::move(host);
  job->port = std::move(port);
  job->server = configured_name_server();
  std::optional<LookupOutcome> answer;
  asio::awaitable<void> waiting = await_answer(job, answer);
  const bool in_time = co_await runtime::with_timeout(std::move(waiting), remaining);
  if (!in_time || !answer) co_return LookupTimedOut{};
  co_return std::move(*answer);
}

void set_lookup_name_server(std::optional<asio::ip::udp::endpoint> server) {
  std::lock_guard lock(g_server_mutex);
  g_name_server = std::move(server);
}

std::size_t lookups_in_flight() { return g_in_flight.load(); }

}  // namespace ovrel
