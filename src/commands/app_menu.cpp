#include "commands/app_menu.h"

#include <memory>
#include <optional>
#include <utility>

#include "runtime/oneshot.h"

namespace ovrel {

boost::asio::awaitable<void> rebuild_app_menu(const AppHandle& app) {
  std::shared_ptr<HostActions> host = app.host;
  if (!host) co_return;
  auto channel = runtime::make_oneshot<bool>();
  runtime::OneshotReceiver<bool> installed = std::move(channel.second);
  // The host keeps a copyable callback; the sender rides in a shared cell and answers once.
  auto sender = std::make_shared<runtime::OneshotSender<bool>>(std::move(channel.first));
  host->rebuild_menu([sender] { sender->send(true); });
  sender.reset();
  std::optional<bool> done = co_await installed.receive();
  (void)done;
}

}  // namespace ovrel
