#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "resolume/outgoing_message.h"
#include "runtime/channel.h"
#include "support/service_fixture.h"

namespace ovrel::test {

// The worker against the fake with the sample composition, a pretend WebSocket session whose outgoing
// queue the test reads, and one Control "Hue" of the effect "Hue Rotate [HD]".
class TargetFixture : public ServiceFixture {
 protected:
  TargetFixture();

  Result<Control> add(ControlTargetKind kind, std::int64_t id, std::string control_id = {});
  Control control(const std::string& id = {});
  // Waits until the Control's target on layer/group/clip `resolume_id` has this status (or is gone).
  bool wait_for_status(std::int64_t resolume_id, std::optional<ControlTargetStatus> status);
  std::vector<OutgoingMessage> sent_ws_messages();
  std::vector<std::string> event_names() const;
  // The fake's object of a layer ("layers" of the composition) by id.
  static boost::json::array* layer_effects(boost::json::value& composition, std::int64_t layer_id);

  Control hue_;
  std::optional<runtime::Receiver<OutgoingMessage>> ws_rx_;
};

}  // namespace ovrel::test
