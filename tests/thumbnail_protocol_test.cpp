/*
 * Tests the ovrel-thumb scheme handler, which serves clip thumbnails by fetching them from
 * Resolume through the application's REST client. The fixture starts a fake Resolume with clip 12,
 * builds an AppState whose client points at it, and marks the connection Connected. request()
 * sends one request and waits for its first answer. Every request must get exactly one answer,
 * decided by the path grammar, the method, the connection state, the upstream fetch or the
 * runtime's shutdown. Invalid or refused requests never reach the fake.
 */
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "app/thumbnail_protocol.h"
#include "resolume/rest.h"
#include "support/fake_resolume.h"
#include "support/log_capture.h"
#include "support/runtime_fixture.h"

namespace ovrel {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The id the fixture gives the first clip, and so the one every valid path below asks for.
constexpr std::int64_t kClip = 12;
// The only upstream path a valid request in these tests may cause.
const std::string kUpstream = "/api/v1/composition/clips/by-id/12/thumbnail";
// The headers of every error answer; its body is always empty.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};

// Collects what a handler answers; more than one answer is a fault the tests look for.
class Answers {
 public:
  // The responder captures this, so an Answers must outlive every call of it. Each answer is
  // appended under the lock, and waiters are woken.
  SchemeResponder responder() {
    return [this](SchemeResponse response) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(response));
      changed_.notify_all();
    };
  }
  // Waits up to limit for the first answer and returns a copy of it. Later answers stay stored, so
  // count() can reveal a second one.
  std::optional<SchemeResponse> wait_first(std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SchemeResponse> answers_;
};

class ThumbnailProtocol : public test::RuntimeFixture {
 protected:
  ThumbnailProtocol() {
    fake_.start();
    // Clip 12 exists: the first clip of the first layer takes that id.
    fake_.modify_composition(
        [](boost::json::value& c) {
          // Gives the first clip of the first layer id 12, so /clip/12 names a clip the fake
          // knows.
          c.at("layers").as_array()[0].at("clips").as_array()[0].as_object()["id"] = kClip;
        },
        false);
    // Every case starts from the same PNG body unless it sets another.
    fake_.set_thumbnail(picture_, "image/png");

    ConnectionServices services;
    services.executor = runtime_.executor();
    state_ = std::make_shared<AppState>(
        AppHandle{}, ConnectionState(std::move(services)),
        std::make_shared<runtime::AsyncRwLock<RestClient>>(new_rest_client(fake_.base_url())), AppConfig{},
        ActiveProjectCells::from_project(Project{.name = "Default"}), std::make_shared<LastUnsupportedVersion>());
    // Connected is the state GET needs; cases that test other states change it.
    set_status(ConnectionStatus::Connected);
  }

  void set_status(ConnectionStatus status) {
    // The status sits behind an async lock; run waits for the lock before the write.
    auto locked = run(state_->connection.status->lock());
    *locked = status;
  }

  // The one answer to a request; the test fails if none comes.
  SchemeResponse request(std::string method, std::string uri, AppStateSource source = {}) {
    // With no source given, the handler sees the fixture's state.
    if (!source) source = [state = state_] { return state; };
    Answers answers;
    handle_thumbnail_request(runtime_.executor(), source, SchemeRequest{std::move(method), std::move(uri)},
                             answers.responder());
    auto answer = answers.wait_first();
    EXPECT_TRUE(answer.has_value());
    // A missing answer becomes status 0, so the caller's checks fail instead of throwing.
    return answer.value_or(SchemeResponse{0, {}, {}});
  }

  std::vector<std::string> upstream_requests() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      // Only thumbnail fetches count; other calls the fake records are ignored.
      if (r.target.find("/thumbnail") != std::string::npos) out.push_back(r.target);
    }
    return out;
  }

  testing::FakeResolume fake_;
  // An eight-byte PNG signature followed by 30 KiB of filler; each 200 body must equal it byte for
  // byte.
  std::string picture_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(30 * 1024, 'p');
  std::shared_ptr<AppState> state_;
};

// A bare /clip/<id> is answered with no-cache, while any segment after the id acts as a key and
// earns a year (31536000 s) of immutable caching. Empty segments and %2F count as separators, a
// query is ignored, and one leading + is allowed. Zero, signs, hex, a leading space, NUL, junk
// after the digits and a 20-digit id give 400. So do the escapes %G0, a lone % and %FF, even in
// the key.
TEST_F(ThumbnailProtocol, PathsAnswerByTheGrammar) {
  struct Case {
    std::string path;
    unsigned status;
    std::string cache_control;  // for 200
  } cases[] = {
      {"/clip/12", 200, "no-cache"},
      {"//clip//12//", 200, "no-cache"},
      {"/clip%2F12", 200, "no-cache"},
      {"/clip/+12", 200, "no-cache"},
      {"/clip/12?x=1", 200, "no-cache"},
      {"/clip/12/1712345678", 200, "public, max-age=31536000, immutable"},
      {"/clip/12/a%2Fb/c", 200, "public, max-age=31536000, immutable"},
      {"/clip/12%2F..%2F..%2Fproduct", 200, "public, max-age=31536000, immutable"},
      {"", 400, ""},
      {"/", 400, ""},
      {"/clip/", 400, ""},
      {"/photo/12", 400, ""},
      {"/CLIP/12", 400, ""},
      {"/clip/0", 400, ""},
      {"/clip/-0", 400, ""},
      {"/clip/-3", 400, ""},
      {"/clip/12abc", 400, ""},
      {"/clip/0x1F", 400, ""},
      {"/clip/%2012", 400, ""},
      {"/clip/12%00", 400, ""},
      {"/clip/..%2Fproduct", 400, ""},
      {"/clip/99999999999999999999", 400, ""},
      {"/clip/12/%FF", 400, ""},
      {"/clip/++12", 400, ""},
      {"/clip/12%", 400, ""},
      {"/clip/12/%G0", 400, ""},
  };
  for (const auto& c : cases) {
    // Records are cleared per case, so upstream_requests() shows only this request's fetch.
    fake_.clear_records();
    const SchemeResponse answer = request("GET", "ovrel-thumb://localhost" + c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "image/png"},
                                         {"Cache-Control", c.cache_control},
                                         {"X-Content-Type-Options", "nosniff"}}))
          << c.path;
      EXPECT_EQ(answer.body, picture_) << c.path;
      // The upstream path is built from the number alone.
      EXPECT_EQ(upstream_requests(), std::vector<std::string>{kUpstream}) << c.path;
    } else {
      EXPECT_EQ(answer.headers, kErrorHeaders) << c.path;
      EXPECT_EQ(answer.body, "") << c.path;
      EXPECT_EQ(upstream_requests(), std::vector<std::string>{}) << c.path;
    }
  }
}

// The custom scheme, the http form with an ovrel-thumb.localhost host, another host or port with a
// fragment, and a bare path all give clip 12.
TEST_F(ThumbnailProtocol, BothUrlFormsAndTheBarePathReachTheSameClip) {
  for (const char* uri : {"ovrel-thumb://localhost/clip/12", "http://ovrel-thumb.localhost/clip/12",
                          "ovrel-thumb://elsewhere:1/clip/12#top", "/clip/12"}) {
    EXPECT_EQ(parse_thumbnail_uri(uri).value_or(ThumbnailPath{}).clip_id, kClip) << uri;
  }
  EXPECT_EQ(parse_thumbnail_uri("ovrel-thumb://localhost").has_value(), false);
  // A path that appears only inside the query does not count.
  EXPECT_EQ(parse_thumbnail_uri("ovrel-thumb://localhost?/clip/12").has_value(), false);
  // INT64_MAX is accepted, while the 20-digit id in the grammar test is refused.
  EXPECT_EQ(parse_thumbnail_uri("/clip/9223372036854775807")->clip_id, INT64_MAX);
}

// Method and connection are judged before any fetch. Only upper-case GET and HEAD are accepted,
// and the method is checked before the path: a PUT of a bad path gets 405, a HEAD of one gets 400.
// HEAD answers 200 with the headers a GET would carry and no body, even when disconnected or with
// no state, and fetches nothing. GET gets 503 unless the status is Connected.
TEST_F(ThumbnailProtocol, MethodAndConnectionDecideBeforeResolumeIsAsked) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<ConnectionStatus> status;  // nothing: no application state yet
    unsigned expected;
    Headers headers;
  } cases[] = {
      {"POST", "POST", "/clip/12", ConnectionStatus::Connected, 405, kErrorHeaders},
      {"PUT of an invalid path", "PUT", "/photo/1", ConnectionStatus::Connected, 405, kErrorHeaders},
      {"lower-case get", "get", "/clip/12", ConnectionStatus::Connected, 405, kErrorHeaders},
      {"HEAD while disconnected", "HEAD", "/clip/12", ConnectionStatus::Disconnected, 200,
       {{"Content-Type", "image/png"}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}}},
      {"HEAD with a key, no state", "HEAD", "/clip/12/k", std::nullopt, 200,
       {{"Content-Type", "image/png"},
        {"Cache-Control", "public, max-age=31536000, immutable"},
        {"X-Content-Type-Options", "nosniff"}}},
      {"HEAD of an invalid path", "HEAD", "/clip/0", ConnectionStatus::Connected, 400, kErrorHeaders},
      {"GET while connecting", "GET", "/clip/12", ConnectionStatus::Connecting, 503, kErrorHeaders},
      {"GET while disconnected", "GET", "/clip/12", ConnectionStatus::Disconnected, 503, kErrorHeaders},
      {"GET before the state exists", "GET", "/clip/12", std::nullopt, 503, kErrorHeaders},
  };
  for (const auto& c : cases) {
    fake_.clear_records();
    // The default source returns an empty pointer, the no-state case. A case with a status sets
    // that status and clears the source, so request() uses the fixture's state.
    AppStateSource source = [] { return std::shared_ptr<AppState>(); };
    if (c.status) {
      set_status(*c.status);
      source = {};
    }
    const SchemeResponse answer = request(c.method, "ovrel-thumb://localhost" + c.path, source);
    EXPECT_EQ(answer.status, c.expected) << c.name;
    EXPECT_EQ(answer.headers, c.headers) << c.name;
    EXPECT_EQ(answer.body, "") << c.name;
    // No case here reaches Resolume.
    EXPECT_EQ(upstream_requests(), std::vector<std::string>{}) << c.name;
  }
}

// Debug logging is enabled for the protocol's target only. Upstream trouble gives 502 and one
// DEBUG line naming the clip and the error; that covers an error answer, a non-image type, a 33
// MiB body or a stall. A "*" at the end of an expected error means only the text before it is
// compared. An upper-case image type passes through unchanged, and a missing type falls back to
// image/png.
TEST_F(ThumbnailProtocol, ResolumeFailuresAnswer502AndAreLoggedAtDebug) {
  testing::LogCapture log("info,ovrel::thumbnail_protocol=debug");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    unsigned expected;
    std::string content_type;  // of a 200
    std::string logged;        // the DEBUG line's error, "*" ending a prefix
  } cases[] = {
      {"404", [&] { fake_.fail_always(testing::request_under("GET", kUpstream), 404, "Requested clip not found"); }, 502,
       "", "Resolume API 404: Requested clip not found"},
      {"an HTML type", [&] { fake_.set_thumbnail("<html>", "text/html; charset=utf-8"); }, 502, "",
       "Connection: Unexpected thumbnail content type: text/html; charset=utf-8"},
      {"33 MiB", [&] { fake_.set_thumbnail(std::string(std::size_t{33} << 20, 'x'), "image/png"); }, 502, "",
       "Connection: HTTP error: *"},
      {"upper-case type", [&] { fake_.set_thumbnail("JPEGDATA", "IMAGE/JPEG"); }, 200, "IMAGE/JPEG", ""},
      {"no type", [&] { fake_.set_thumbnail("DATA", std::nullopt); }, 200, "image/png", ""},
      {"a stall past the 5 s time-out", [&] { fake_.stall_rest(true); }, 502, "", "Connection: HTTP error: *"},
  };
  for (const auto& c : cases) {
    // Undoes the previous case's failure, stall and thumbnail before arranging this one.
    fake_.clear_failures();
    fake_.stall_rest(false);
    fake_.set_thumbnail(picture_, "image/png");
    c.arrange();
    log.clear();
    const SchemeResponse answer = request("GET", "ovrel-thumb://localhost/clip/12");
    EXPECT_EQ(answer.status, c.expected) << c.name;
    const auto lines = log.lines_containing("thumbnail proxy fetch failed");
    if (c.expected == 200) {
      EXPECT_EQ(answer.headers.front(), (std::pair<std::string, std::string>{"Content-Type", c.content_type})) << c.name;
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(answer.headers, kErrorHeaders) << c.name;
    EXPECT_EQ(answer.body, "") << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string head = "DEBUG ovrel::thumbnail_protocol: thumbnail proxy fetch failed clip_id=12 error=";
    // Drops whatever the captured line has before DEBUG, so only the level, target and message are
    // compared.
    const std::string line = lines[0].substr(lines[0].find("DEBUG"));
    const std::string expected = head + c.logged;
    if (expected.back() == '*') {
      EXPECT_TRUE(line.starts_with(expected.substr(0, expected.size() - 1))) << c.name << ": " << line;
    } else {
      EXPECT_EQ(line, expected) << c.name;
    }
  }
  // Ends the stall in case the last case left it on.
  fake_.stall_rest(false);
}

// The fetch is held in a stall while the handler runs on a one-thread runtime made in an inner
// scope. While the request waits there is no answer. Destroying the runtime at the closing brace
// must still answer it, exactly once, with 503.
TEST_F(ThumbnailProtocol, ARequestCutShortByShutdownStillAnswersOnce) {
  fake_.stall_rest(true);
  Answers answers;
  {
    runtime::Runtime rt(1, 1);
    rt.start();
    handle_thumbnail_request(rt.executor(), [state = state_] { return state; },
                             SchemeRequest{"GET", "ovrel-thumb://localhost/clip/12"}, answers.responder());
    // Waiting for the upstream GET ensures the request is in flight before the runtime goes away.
    ASSERT_TRUE(fake_.wait_for_request(testing::request_to("GET", kUpstream)));
    EXPECT_EQ(answers.count(), 0u);
  }
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.wait_first()->status, 503u);
  fake_.stall_rest(false);
}

// 200 requests go through one scheme handler at once: even i asks for clip 0 and expects 400, odd
// i asks for clip 12 and expects 200. Each request must get its own answer with the right status
// and no second one.
TEST_F(ThumbnailProtocol, ManyRequestsAtOnceEachGetOneAnswer) {
  constexpr int kRequests = 200;
  std::vector<std::unique_ptr<Answers>> answers;
  const SchemeHandler handler = thumbnail_scheme_handler(runtime_.executor(), [state = state_] { return state; });
  for (int i = 0; i < kRequests; ++i) {
    // Each Answers sits behind a unique_ptr, so its address, captured by its responder, stays
    // fixed as the vector grows.
    answers.push_back(std::make_unique<Answers>());
    const std::string uri = "ovrel-thumb://localhost/clip/" + std::string(i % 2 ? "12" : "0");
    handler(SchemeRequest{"GET", uri}, answers.back()->responder());
  }
  for (int i = 0; i < kRequests; ++i) {
    auto answer = answers[i]->wait_first();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, i % 2 ? 200u : 400u) << i;
  }
  // Runs after every first answer has arrived, so a duplicate sent by then shows as a count of 2.
  for (const auto& a : answers) EXPECT_EQ(a->count(), 1u);
}

}  // namespace
}  // namespace ovrel
