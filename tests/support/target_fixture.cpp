/*
 * Builds the target-service test setup on top of ServiceFixture. The constructor loads the sample
 * composition and adds a bracketed copy of the "Hue Rotate" catalogue entry. It then installs a
 * WebSocket sender whose receiving end the test keeps and marks the connection Connected. Only
 * after that does it store the "Hue" control and start the worker. The helpers then act on or read
 * back shared state: add goes through add_target on the shared context, control and
 * wait_for_status read the stored controls, and sent_ws_messages drains what was queued for the
 * pretend session.
 */
#include "support/target_fixture.h"

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "services/target_service.h"

namespace ovrel::test {

namespace bj = boost::json;

TargetFixture::TargetFixture() {
  load_composition(sample_composition_json());
  // The stock catalogue has "Hue Rotate"; a second entry gives the bracketed name to encode.
  bj::value catalogue = fake_.effect_catalogue();
  // Only the first entry named "Hue Rotate" is copied, and the loop stops right after appending.
  // Without a match the catalogue goes back unchanged.
  for (const auto& entry : catalogue.as_object()["video"].as_array()) {
    if (entry.as_object().at("name").as_string() != "Hue Rotate") continue;
    bj::object copy = entry.as_object();
    copy["name"] = "Hue Rotate [HD]";
    catalogue.as_object()["video"].as_array().push_back(copy);
    break;
  }
  fake_.set_effect_catalogue(catalogue);

  auto channel = runtime::make_channel<OutgoingMessage>(kOutgoingQueueCapacity);
  ws_rx_.emplace(std::move(channel.second));
  // The sender and the Connected status are both set before the "Hue" control is stored and
  // start_worker runs.
  run([](ConnectionState connection, WsSender tx) -> boost::asio::awaitable<void> {
    {
      auto sender = co_await connection.ws_sender->lock();
      *sender = std::move(tx);
    }
    auto status = co_await connection.status->lock();
    *status = ConnectionStatus::Connected;
  }(ctx_->connection, std::move(channel.first)));

  hue_ = make_control("Hue", 7);
  hue_.effect_uri = "effect:///video/Hue Rotate [HD]";
  set_controls({hue_});
  start_worker();
}

Result<Control> TargetFixture::add(ControlTargetKind kind, std::int64_t id, std::string control_id) {
  // An empty control_id means the "Hue" control.
  if (control_id.empty()) control_id = hue_.id;
  return run(add_target(ctx_, control_id, ControlTargetInput{kind, id}));
}

Control TargetFixture::control(const std::string& id) {
  const std::string wanted = id.empty() ? hue_.id : id;
  for (const auto& c : controls()) {
    if (c.id == wanted) return c;
  }
  // A default-constructed Control comes back when no stored control has this id.
  return {};
}

bool TargetFixture::wait_for_status(std::int64_t resolume_id, std::optional<ControlTargetStatus> status) {
  auto reached = [&] {
    const Control c = control();
    for (const auto& t : c.targets) {
      // A target is found: the wait ends only if a status was asked for and it matches. With
      // nullopt the wait ends only once no target has this resolume_id.
      if (t.resolume_id == resolume_id) return status && t.status == *status;
    }
    return !status.has_value();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polls every 2 ms for up to 10 s; false means the deadline passed first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<OutgoingMessage> TargetFixture::sent_ws_messages() {
  std::vector<OutgoingMessage> out;
  while (auto message = ws_rx_->try_receive()) out.push_back(std::move(*message));
  return out;
}

std::vector<std::string> TargetFixture::event_names() const {
  std::vector<std::string> names;
  for (const auto& e : events_->events()) names.push_back(e.name);
  return names;
}

bj::array* TargetFixture::layer_effects(bj::value& composition, std::int64_t layer_id) {
  for (auto& layer : composition.as_object()["layers"].as_array()) {
    if (layer.as_object()["id"].to_number<std::int64_t>() != layer_id) continue;
    return &layer.as_object()["video"].as_object()["effects"].as_array();
  }
  // nullptr when no layer in "layers" has this id.
  return nullptr;
}

}  // namespace ovrel::test
