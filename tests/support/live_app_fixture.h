#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/app_state.h"
#include "services/request_mutation.h"
#include "support/fake_resolume.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"

namespace ovrel::test {

// The whole app connected to a fake Resolume that behaves as the real one is documented to: pushes about
// 100 ms after a structural change, added effects materialising about 150 ms after their add was
// answered, no echo for a set that changes nothing. The composition holds the given layers, empty.
class LiveAppFixture : public RuntimeFixture {
 protected:
  explicit LiveAppFixture(std::vector<std::int64_t> layers = {10, 11, 12}, AppStateOptions options = {});
  ~LiveAppFixture() override;

  // Connects the app (after the test has tuned the fake, if it wants to).
  void connect();

  std::vector<Control> controls();
  std::optional<Control> control(const std::string& id);
  // A new Control of this effect; its id.
  std::string create_control(const std::string& name, const std::string& effect_uri = "effect:///video/Blur");
  Result<Control> add_layer(const std::string& control_id, std::int64_t layer);
  // Adds the Control to each layer and waits until every copy is linked.
  bool link(const std::string& control_id, const std::vector<std::int64_t>& layers);
  // The effect ids of the Control's targets, in target order.
  std::vector<std::int64_t> copies(const std::string& control_id);

  template <class Kind, class T = typename ovrel::detail::ReplyValue<decltype(Kind::reply)>::type>
  Result<T> ask(Kind payload) {
    return run(request_mutation(state_->services->mutation_tx, std::move(payload)));
  }

  // The fake's id of a parameter of an effect: "bypassed", or a key of its "params".
  std::int64_t parameter_id(std::int64_t effect_id, std::string_view path);
  // That parameter's id on each of the Control's copies, in target order.
  std::vector<std::int64_t> parameters(const std::string& control_id, std::string_view path);
  // A set or trigger the app sent.
  struct SentWrite {
    std::int64_t param = 0;
    std::string action;
    boost::json::value value;  // null when the message has none
    std::chrono::steady_clock::time_point received_at;  // when it reached the fake
  };
  // The sets and triggers the app sent since the fake's records were last cleared, in order.
  std::vector<SentWrite> sent_writes();
  // The value the fake holds for a parameter now.
  boost::json::value value_of(std::int64_t parameter_id);
  // The effect ids the fake holds on a layer now.
  std::vector<std::int64_t> layer_effects(std::int64_t layer);
  static std::string layer_path(std::int64_t layer);

  // Until no composition broadcast has been received or applied and nothing has been sent to the fake for
  // a while.
  void settle();
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t events_named(std::string_view name);
  // Text messages the app sent with this action since the fake's records were last cleared.
  std::size_t messages_with_action(const std::string& action);

  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::shared_ptr<testing::RecordingEventSink> sink_ = std::make_shared<testing::RecordingEventSink>();
  AppHandle app_{sink_, nullptr};
  std::shared_ptr<AppState> state_;
};

// Sets a parameter's value in a composition held as JSON (every copy of it); false when there is none.
bool set_parameter_value(boost::json::value& composition, std::int64_t parameter_id, const boost::json::value& value);

}  // namespace ovrel::test
