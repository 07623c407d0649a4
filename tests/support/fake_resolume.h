#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace ovrel::testing {

using namespace std::chrono_literals;

// One HTTP request as it arrived, the WebSocket upgrade included.
struct RecordedRequest {
  std::uint64_t connection = 0;  // the TCP connection; a WebSocket client keeps this id
  std::string method;
  std::string target;  // as sent, "/api/v1/..." with any query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;  // the bytes exactly
  bool websocket_upgrade = false;

  // The first header of that name (compared without case), or empty.
  std::string header(std::string_view name) const;
};

// One WebSocket message received from a client.
struct RecordedMessage {
  enum class Kind { Text, Binary, Close };
  std::uint64_t client = 0;
  Kind kind = Kind::Text;
  std::string data;  // the text, the binary bytes, or for Close the close reason
  std::uint16_t close_code = 0;
  // When its last byte reached the fake (the socket read that brought it), not when the fake's thread got
  // to it: a burst of messages shares one arrival.
  std::chrono::steady_clock::time_point received_at;
};

using RequestPredicate = std::function<bool(const RecordedRequest&)>;
using MessagePredicate = std::function<bool(const RecordedMessage&)>;

// Requests with this method (empty: any) and exactly this target, or whose target begins with the prefix.
RequestPredicate request_to(std::string method, std::string target);
RequestPredicate request_under(std::string method, std::string target_prefix);
// Text messages whose JSON has "action" equal to the given text (and, when given, that "parameter").
MessagePredicate action_message(std::string action, std::string parameter = {});

// Adds `offset` to the id of every parameter object in a composition: the same objects under new parameter
// ids, as after a restart of Resolume.
void renumber_parameters(boost::json::value& composition, std::int64_t offset);

// How a freshly added effect shows up in the composition until it materialises.
enum class EffectArrival {
  Immediate,        // complete at once
  WithoutBypassId,  // present, but its `bypassed` and its parameters carry no ids yet
  Absent,           // not in the effect list yet
};

// A fake Resolume web server: REST and WebSocket on one port of 127.0.0.1, holding a composition that
// the REST calls and WebSocket messages act on, with a log of everything received and faults on demand.
// Every method may be called from any thread while the server runs.
class FakeResolume {
 public:
  static constexpr std::uint64_t kAllClients = 0;

  // Starts with a small generated composition: 4 layers in 2 groups, 3 columns.
  FakeResolume();
  ~FakeResolume();
  FakeResolume(const FakeResolume&) = delete;
  FakeResolume& operator=(const FakeResolume&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and serves on a thread of its own; returns the bound port,
  // or 0 when binding failed.
  std::uint16_t start(std::uint16_t port = 0);
  // Closes every connection and joins the thread; also done by the destructor.
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::string ws_url() const;    // "ws://127.0.0.1:PORT/api/v1"

  // --- Composition -------------------------------------------------------------------------------
  // Replaces the composition; false when the text is not JSON. push: broadcast it to WebSocket clients.
  bool set_composition(std::string_view json_text, bool push = false);
  void set_composition(boost::json::value composition, bool push = false);
  boost::json::value composition() const;
  std::string composition_text() const;
  // Edits the composition in place (e.g. connect a clip); push: a structural change, broadcast after the
  // push delay.
  void modify_composition(const std::function<void(boost::json::value&)>& edit, bool push = true);
  // The first parameter object with this id, or the first layer group, layer, clip or effect object.
  std::optional<boost::json::value> find_parameter(std::int64_t id) const;
  std::optional<boost::json::value> find_object(std::int64_t id) const;
  // The video effects of a target given by its REST path ("/composition", "/composition/layers/by-id/N",
  // ...), as the composition holds them now (first copy of a grouped layer).
  std::optional<boost::json::value> effects_of(std::string_view target_path) const;
  // As if the user changed it in Resolume: applies the value and, when it changed, sends parameter_update to
  // subscribers. False when the parameter is unknown or does not take the value.
  bool change_parameter(std::int64_t id, const boost::json::value& value);
  // As if the user fired a trigger parameter in Resolume: reported to subscribers as an update whose value
  // is null. False when the parameter is unknown or no trigger.
  bool trigger_parameter(std::int64_t id);

  // --- Answers -----------------------------------------------------------------------------------
  // Default {"name":"Arena","major":7,"minor":23,"micro":2,"revision":51094}.
  void set_version(std::int64_t major, std::int64_t minor, std::int64_t micro = 0, std::int64_t revision = 51094);
  void set_product_body(std::string body);  // any text, sent as application/json
  void set_effect_catalogue(boost::json::value catalogue);  // the answer of GET /effects
  boost::json::value effect_catalogue() const;
  // Thumbnail answers: bytes and the Content-Type header (nullopt: no such header).
  void set_thumbnail(std::string bytes, std::optional<std::string> content_type = std::string("image/png"));
  // Delay between a structural change and the whole-composition push (Resolume: about 100 ms).
  void set_push_delay(std::chrono::milliseconds delay);
  // Frame size of outgoing WebSocket messages for clients connecting from now on; 0 (default): one frame each.
  void set_ws_fragment_size(std::size_t bytes);

  // --- Faults ------------------------------------------------------------------------------------
  // Closes the listening socket (connections are refused) or opens it again on the same port.
  void refuse_connections(bool refuse);
  // Accepts connections and closes them at once, before reading anything.
  void close_on_accept(bool close);
  // Reads requests (and records them) but never answers: REST calls, WebSocket handshakes. Given `match`,
  // only the REST calls that match are held (as hold_requests does), and ending the stall answers them in
  // arrival order.
  void stall_rest(bool stall, RequestPredicate match = {});
  // Every REST answer leaves this long after its request arrived (0, the default: at once).
  void set_rest_delay(std::chrono::milliseconds delay);
  void stall_ws_handshake(bool stall);
  // The next `count` REST calls that match are answered with this status and plain-text body.
  void fail_next(int count, unsigned status = 412, std::string body = "the composition is locked",
                 RequestPredicate match = {});
  // Every matching REST call is answered so until clear_failures().
  void fail_always(RequestPredicate match, unsigned status = 404, std::string body = "Not found");
  void clear_failures();
  // How effects added from now on arrive, and after how long they materialise. Materialising pushes
  // nothing: a client learns of it only by reading the target again.
  void set_effect_arrival(EffectArrival arrival, std::chrono::milliseconds materialise_after = 0ms);
  // Materialises every effect still waiting, now.
  void materialise_pending_effects();
  // Edits the composition right after each effect add has been applied, before its answer: what another
  // client's change at the same moment looks like (empty: nothing).
  void after_effect_add(std::function<void(boost::json::value& composition)> edit);
  // Matching REST calls are recorded but answered only by release_held(), then against the composition as
  // it is at that moment (the change a held call makes happens then too, even when its client is gone).
  void hold_requests(RequestPredicate match);
  void release_held();

  // --- Resolume as documented ----------------------------------------------------------------------
  // The timing of a real Resolume: the whole composition pushed about 100 ms after a structural change,
  // an added effect listed at once but with its parameters materialising about 150 ms after the add was
  // answered.
  void use_documented_timing(std::chrono::milliseconds push_delay = 100ms,
                             std::chrono::milliseconds materialise_after = 150ms);
  // Whether a set that leaves the value as it was is echoed with parameter_update; Resolume sends nothing
  // (the default).
  void set_echo_unchanged(bool echo);

  // Whether a client's trigger of a trigger parameter is reported back to it, as an update whose value is
  // null (as the user's triggers are); Resolume's behaviour is not known. Off by default.
  void set_echo_triggers(bool echo);
  // Whether range values clients set from now on are kept at single precision, and so handed back (a
  // double set as 0.1 comes back as 0.10000000149011612); the user's own changes keep theirs. Off by default.
  void set_single_precision(bool single);

  // --- A Resolume that falls behind ----------------------------------------------------------------
  // Every message to a client leaves this long after it was made, in order: echoes, the user's changes,
  // answers and pushes alike (0, the default: at once). What is delayed already keeps its time.
  void delay_connection(std::chrono::milliseconds delay);
  // Each message of a client is read this long after the one before it, so a client that writes faster
  // fills the connection (0, the default: read as fast as they come). Applies from the next read on.
  void set_read_pace(std::chrono::microseconds per_message);
  // The user's own edits in Resolume: an effect of the catalogue put on a target ("/composition/layers/by-id/N",
  // ...) at this offset of its list (absent: at the end), or one of its effects taken away; either pushes
  // the composition like any structural change. The new effect's id, or nothing when the target or the
  // effect is unknown.
  std::optional<std::int64_t> user_add_effect(std::string_view target_path, std::string_view effect_name,
                                              std::optional<std::size_t> offset = std::nullopt);
  bool user_remove_effect(std::string_view target_path, std::int64_t effect_id);

  // --- A Resolume that applies late --------------------------------------------------------------
  // A client's sets, triggers and resets are applied this long after they are read (0, the default: at once),
  // in the order read; each change is reported when applied. The user's own changes are applied at once.
  void set_apply_delay(std::chrono::milliseconds delay);
  // A client's writes are applied one at a time, each this long after the one before it (0, the default: no
  // cost); with a delay too, a write is applied at the later of the two times.
  void set_apply_cost(std::chrono::microseconds per_write);
  enum class SubscriptionAnswers {
    InOrder,       // after everything the client sent before it has been applied and reported (the default)
    AnswersFirst,  // as soon as it is read
  };
  // When a subscription is answered (and starts: an InOrder one reports only changes applied after it).
  void set_subscription_answers(SubscriptionAnswers when);
  // Whether a subscription of a parameter the client is subscribed to already is answered (true, the default).
  void set_answer_repeated_subscriptions(bool answer);
  // Instead of the fixed delay, each client write read from now on is applied a lateness drawn uniformly from
  // [low, high] (the same draws for the same seed) after it was read, never before a write its client sent
  // earlier; the apply cost still adds. low == high == 0 goes back to the fixed delay.
  void set_apply_lateness(std::chrono::milliseconds low, std::chrono::milliseconds high, std::uint64_t seed);
  // Likewise the n-th client write read from now on gets the n-th lateness of the list, every write after the list
  // its last (a write dropped or answered with an error takes none); empty: back to the fixed delay. Of this and
  // set_apply_lateness, the one called last holds.
  void set_apply_schedule(std::vector<std::chrono::milliseconds> lateness);
  // For `duration` from now no client's WebSocket write is applied (those waiting and those read meanwhile wait,
  // InOrder subscriptions with them); then that backlog is applied in order at once, however late each was to be,
  // each change reported. AnswersFirst subscriptions, unsubscriptions and the user's changes act at once throughout.
  // A new call moves the stall's end: 0 ends a stall now (and does nothing when none is on).
  void stall_applying(std::chrono::milliseconds duration);

  // --- A busy Resolume ---------------------------------------------------------------------------
  // A loaded Resolume applies what it reads on its own clock, a round of writes in parts: after every `every`
  // client writes applied, the next one waits until `pause` after the one before it (later still when its own
  // lateness or the cost say so), so writes read together land `every` at a time with the pause between; a
  // write read well after the one before it was applied waits for nothing more. `every` 0 or `pause` 0: no
  // parts (the default). Counts the writes read from now on, per connection; a stall's backlog still lands at once.
  void set_apply_pause(std::size_t every, std::chrono::milliseconds pause);
  // The client's writes (sets and triggers, over the WebSocket or REST) of this parameter are applied as usual but
  // never reported to anyone: all of them from now on (`count` absent) or only the next `count` ones, each client
  // set or trigger applied to it taking one, whether it changed the value or would have been echoed or not. A copy
  // whose reports never come, or one set whose report never comes. Subscription answers and the user's own
  // changes are still sent. A new call for the parameter replaces the one before; `count` 0 mutes nothing.
  void unreport_client_writes(std::int64_t id, std::optional<std::size_t> count = std::nullopt);
  // Ends unreport_client_writes for the parameter (or for every parameter: no argument).
  void report_client_writes(std::optional<std::int64_t> id = std::nullopt);

  // --- Outside Resolume's known order, for robustness only -----------------------------------------
  // Reports of clients' writes applied from now on for `window` leave `hold` later than they would (they may then
  // come after later reports of other parameters; a parameter's own later reports wait behind them, as Resolume
  // keeps each parameter's order); the user's changes are reported at once. An InOrder answer does not wait for them.
  void hold_client_reports(std::chrono::milliseconds hold, std::chrono::milliseconds window);
  // For `duration` from now: every client message read is recorded, its sets and triggers applied (apply: true) or
  // dropped, and nothing of it is ever answered or reported to anyone (no echo, no subscription answer, no error);
  // the user's changes are still reported. With apply, a subscription or unsubscription read then takes effect
  // too, unanswered; without, it is lost with the rest.
  void silence_clients(std::chrono::milliseconds duration, bool apply);

  // --- WebSocket pushes (client kAllClients: every connected client) --------------------------------
  void push_composition(std::uint64_t client = kAllClients);
  void push_text(std::string text, std::uint64_t client = kAllClients);
  // {"type":"parameter_update","path":"/parameter/by-id/N", parameter fields..., "value":V}; the state
  // is untouched and the id need not exist.
  void push_parameter_update(std::int64_t id, const boost::json::value& value, std::uint64_t client = kAllClients);
  // Bytes written to the socket as they are, outside the WebSocket framing.
  void push_raw(std::string bytes, std::uint64_t client = kAllClients);
  // A text frame header announcing more than 256 MiB, followed by a few bytes.
  void push_oversized_frame(std::uint64_t client = kAllClients, std::uint64_t declared_length = (256ull << 20) + 1);
  // Half of a composition frame, then the TCP connection is closed.
  void close_mid_message(std::uint64_t client = kAllClients);
  // Closes the TCP connection without a close frame (close code 1006 on the other side).
  void drop_clients(std::uint64_t client = kAllClients);
  // As drop_clients, but once what was sent to the client before it has reached its socket: the client reads
  // that, then the end of the link (what a delayed connection still holds is lost, as with any drop).
  void drop_clients_once_sent(std::uint64_t client = kAllClients);
  // A proper close handshake with this code.
  void close_clients(std::uint16_t code = 1000, std::uint64_t client = kAllClients);
  // Stops (or resumes) reading from a client, so its TCP window fills. A read already waiting for the client's
  // next message (one always is, unless reads are paced) still takes that message, and only it.
  void stop_reading(std::uint64_t client = kAllClients);
  void resume_reading(std::uint64_t client = kAllClients);
  // Closes every connection, REST ones included.
  void drop_all_connections();

  // --- Records and waits ---------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedMessage> messages() const;
  std::size_t message_count() const;
  // How many clients' triggers were applied to the parameter (the user's own not counted).
  std::size_t client_triggers_applied(std::int64_t id) const;
  // How many clients' triggers were applied after the link that carried them had closed: read before the drop,
  // applied late.
  std::size_t triggers_applied_after_close() const;
  // The values of clients' sets applied to the parameter, as the clients sent them, in the order applied (changed
  // or not; a value of the wrong type is not applied). Sets over REST count too.
  std::vector<boost::json::value> client_sets_applied(std::int64_t id) const;
  // Forgets the requests, the messages and the clients' applied sets and triggers.
  void clear_records();
  std::vector<std::uint64_t> ws_clients() const;  // connected, in connection order
  std::size_t ws_connections_accepted() const;    // every upgrade accepted so far
  std::size_t composition_pushes() const;         // broadcasts after changes or on request (not on connect)

  std::optional<RecordedRequest> wait_for_request(const RequestPredicate& match, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_requests(const RequestPredicate& match, std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  std::optional<RecordedMessage> wait_for_message(const MessagePredicate& match, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_ws_clients(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Until `count` upgrades have been accepted in all (clients that left included).
  bool wait_for_ws_accepted(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_composition_pushes(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Until no effect added earlier is still waiting to materialise.
  bool wait_for_materialised(std::chrono::milliseconds timeout = 10s) const;
  // Clients' writes and subscriptions still waiting to be applied, and messages made but not yet handed to a
  // client's socket (held reports, a delayed connection's backlog): 0 once the fake has applied and reported all.
  std::size_t pending_client_work() const;
  bool wait_for_no_pending_client_work(std::chrono::milliseconds timeout = 10s) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrel::testing
