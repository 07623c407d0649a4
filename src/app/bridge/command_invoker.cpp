#include "app/bridge/command_invoker.h"

#include <string>
#include <utility>

#include <boost/json.hpp>

#include "json/writer.h"

namespace ovrel::bridge {

namespace {

// The responder sends a failure as a JSON string; the page receives its text.
std::string failure_text(const std::string& payload_json) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(payload_json, ec);
  if (!ec && parsed.is_string()) return std::string(parsed.get_string());
  return payload_json;
}

}  // namespace

CommandInvoker command_invoker(std::shared_ptr<const InvokeHandler> handler) {
  return [handler = std::move(handler)](std::string command, boost::json::value args,
                                        std::function<void(CommandAnswer)> done) {
    IpcCall call;
    // Written back as it was read: a number beyond a double's range stays one, for the argument's reader to
    // refuse or pass over.
    call.payload = CommandPayload::json(json::to_compact_as_read(args));
    call.responder = Responder(command, [done = std::move(done)](bool ok, std::string payload_json) {
      done(CommandAnswer{ok, ok ? std::move(payload_json) : failure_text(payload_json)});
    });
    call.name = std::move(command);
    if (!*handler) {
      call.responder.reject("Command " + call.name + " not found");
      return;
    }
    dispatch_call(*handler, std::move(call));
  };
}

}  // namespace ovrel::bridge
