/*
 * Answers REST calls against a CompositionState: answer_rest trims one trailing slash, dispatches
 * on method and path, and the helpers read or change the state and build a RestAnswer with status,
 * content type and body. Writes also report what they did in fields of the answer (changed and
 * applied parameter sets, a structural change, and a pending effect when effects do not arrive
 * immediately) for the caller to act on. Unmatched paths get 404 and other methods 405.
 */
#include "support/fake_resolume_rest.h"

#include <charconv>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "json/writer.h"

namespace ovrel::testing::fake {

namespace bj = boost::json;

namespace {

RestAnswer text(unsigned status, std::string body) {
  RestAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  a.body = std::move(body);
  return a;
}

// Leaves status at whatever RestAnswer starts with.
RestAnswer json_answer(std::string body) {
  RestAnswer a;
  a.content_type = "application/json";
  a.body = std::move(body);
  return a;
}

RestAnswer no_content() {
  RestAnswer a;
  a.status = 204;
  return a;
}

RestAnswer not_found() { return text(404, "Not found"); }

// Takes the whole text or nothing: "42" gives 42, while "", "42a" and values outside int64 give
// nullopt; a leading '-' is accepted.
std::optional<std::int64_t> parse_id(std::string_view text) {
  std::int64_t n = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, n);
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

// "/prefix/{id}/suffix" → id.
std::optional<std::int64_t> id_between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // The size check keeps prefix and suffix from overlapping; an empty suffix matches any end, so
  // "/parameter/by-id/42" yields 42.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) return std::nullopt;
  return parse_id(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

RestAnswer put_parameter(CompositionState& state, std::int64_t id, std::string_view body) {
  // An unknown id gets 404 before the body is even parsed.
  if (!state.find_parameter(id)) return text(404, "The given parameter ID is invalid.");
  boost::system::error_code ec;
  const bj::value parsed = bj::parse(body, ec);
  if (ec || !parsed.is_object()) return text(400, "The input JSON cannot be deserialized or contains incompatible data");
  RestAnswer a = no_content();
  // An object without "value" still gets 204 and reports nothing.
  if (const auto* v = parsed.as_object().if_contains("value")) {
    const SetOutcome outcome = state.set_parameter(id, *v);
    // Applied goes into both lists, Unchanged only into applied_sets, and any other outcome into
    // neither, though the answer stays 204.
    if (outcome == SetOutcome::Applied) a.changed_parameters.push_back(id);
    if (outcome == SetOutcome::Applied || outcome == SetOutcome::Unchanged) a.applied_sets.emplace_back(id, *v);
  }
  return a;
}

RestAnswer add_effect(CompositionState& state, const RestSettings& settings, std::string_view target_path,
                      std::string_view body) {
  // Fails in order: an unknown target gives 404, an effect name missing from the catalogue gives
  // 400, and a target that add_effect refuses gives 412.
  const auto target = state.resolve_target(target_path);
  if (!target) return not_found();
  const auto name = effect_name_from_uri(body);
  const bj::object* entry = name ? find_catalogue_entry(settings.catalogue, *name) : nullptr;
  if (!entry) return text(400, "Invalid effect or preset");
  const bj::object effect = state.make_effect(*entry);
  if (!state.add_effect(*target, effect, settings.arrival)) return text(412, "the target cannot be changed currently");
  RestAnswer a = no_content();
  a.structural_change = true;
  // Only a non-immediate arrival leaves a pending effect for the caller to finish later.
  if (settings.arrival != EffectArrival::Immediate) a.pending = PendingEffect{*target, effect, settings.arrival};
  return a;
}

RestAnswer remove_effect(CompositionState& state, std::string_view target_path, std::string_view offset_text) {
  const auto target = state.resolve_target(target_path);
  const auto offset = parse_id(offset_text);
  // A negative offset is refused here, before the cast to size_t would turn it into a huge index.
  if (!target || !offset || *offset < 0) return not_found();
  if (!state.remove_effect(*target, static_cast<std::size_t>(*offset))) return text(404, "No effect found at the given offset");
  RestAnswer a = no_content();
  a.structural_change = true;
  return a;
}

}  // namespace

RestAnswer answer_rest(CompositionState& state, const RestSettings& settings, std::string_view method,
                       std::string_view path, std::string_view body) {
  // "/composition/" becomes "/composition", but "/" itself is kept.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);

  if (method == "GET") {
    if (path == "/product") return json_answer(settings.product_body);
    if (path == "/effects") return json_answer(json::to_compact(settings.catalogue));
    if (path == "/composition") return json_answer(state.text());
    // The by-id paths are checked before the general resolve_target below, which would otherwise
    // be tried on them.
    if (const auto id = id_between(path, "/parameter/by-id/", "")) {
      const auto* p = state.find_parameter(*id);
      return p ? json_answer(json::to_compact(*p)) : text(404, "The given parameter ID is invalid.");
    }
    if (const auto id = id_between(path, "/composition/effects/by-id/", "")) {
      const auto* e = state.find_object(*id);
      return e ? json_answer(json::to_compact(*e)) : text(404, "The requested effect does not exist");
    }
    if (const auto id = id_between(path, "/composition/clips/by-id/", "/thumbnail")) {
      // The clip must resolve without the "/thumbnail" tail; every clip then gets the same
      // thumbnail from the settings.
      if (!state.resolve_target(path.substr(0, path.size() - std::string_view("/thumbnail").size()))) {
        return text(404, "Requested clip not found");
      }
      RestAnswer a;
      a.content_type = settings.thumbnail_type;
      a.body = settings.thumbnail;
      return a;
    }
    if (const auto target = state.resolve_target(path)) {
      const auto copies = state.copies(*target);
      return json_answer(json::to_compact(*copies.front()));
    }
    return not_found();
  }

  if (method == "PUT") {
    if (const auto id = id_between(path, "/parameter/by-id/", "")) return put_parameter(state, *id, body);
    return not_found();
  }

  if (method == "POST") {
    if (const auto id = id_between(path, "/composition/effects/by-id/", "/set-display-name")) {
      // The body is used as the display name as it stands; a result of 0 is taken as no such
      // effect.
      if (state.set_effect_display_name(*id, body) == 0) return text(404, "The requested effect does not exist");
      return no_content();
    }
    constexpr std::string_view add = "/effects/video/add";
    // Everything before "/effects/video/add" is the target, so "/X/effects/video/add" adds to
    // "/X".
    if (path.ends_with(add)) return add_effect(state, settings, path.substr(0, path.size() - add.size()), body);
    return not_found();
  }

  if (method == "DELETE") {
    constexpr std::string_view list = "/effects/video/";
    const auto at = path.rfind(list);
    // rfind splits at the last "/effects/video/": "/X/effects/video/3" removes offset 3 from "/X".
    if (at != std::string_view::npos) return remove_effect(state, path.substr(0, at), path.substr(at + list.size()));
    return not_found();
  }

  return text(405, "Method not allowed");
}

}  // namespace ovrel::testing::fake
