// A fake Resolume to point Ovrel at by hand: serves a generated (or given) composition until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "generator/composition_generator.h"
#include "support/fake_resolume.h"

namespace {

// Printed for --help, which then exits 0, and for any bad or unknown option or missing value,
// which then exits 2.
void usage() {
  std::cout << "fake_resolume [options]\n"
               "  --port N            port on 127.0.0.1 (default 8080; 0 picks a free one)\n"
               "  --layers N          layers (default 18)\n"
               "  --groups N          layer groups (default 3)\n"
               "  --columns N         columns (default 14)\n"
               "  --effects N         effects per layer and per filled clip besides Transform (default 1)\n"
               "  --seed N            generator seed (default 1)\n"
               "  --bytes N           size the composition to about N bytes of JSON instead\n"
               "  --composition FILE  serve this composition JSON instead of a generated one\n"
               "  --push-delay-ms N   delay of the composition push after a change (default 100)\n"
               "  --apply-delay-ms N  a client's sets and triggers are applied N ms after they are read (default 0)\n"
               "  --apply-cost-us N   and one at a time, each N us after the one before (default 0)\n"
               "  --apply-lateness-ms LOW:HIGH\n"
               "                      instead of the delay, each write applied a lateness drawn from LOW to HIGH ms,\n"
               "                      never before one sent earlier\n"
               "  --seed-lateness N   seed of those draws (default 1): the same seed, the same latenesses\n"
               "  --apply-pause EVERY:MS\n"
               "                      writes applied in parts: after every EVERY writes, the next one MS ms after\n"
               "                      the one before (default none)\n"
               "  --subscription-answers first|in-order\n"
               "                      a subscription is answered when read, or after the writes read before it\n"
               "                      (default in-order)\n"
               "  --version X.Y.Z     version that /product reports (default 7.23.2)\n";
}

}  // namespace

int main(int argc, char** argv) {
  using ovrel::generator::CompositionShape;
  int port = 8080;
  CompositionShape shape;
  long long bytes = 0;
  std::string file;
  int push_delay = 100;
  int apply_delay = 0;
  long long apply_cost = 0;
  long long lateness_low = 0, lateness_high = 0;
  unsigned long long lateness_seed = 1;
  long long pause_every = 0;
  long long pause_ms = 0;
  bool answers_first = false;
  // A --version of only X.Y leaves micro at its earlier value, 2 unless an earlier --version set
  // it.
  long long major = 7, minor = 23, micro = 2;

  // Every option but --help takes the next argument as its value, so the loop steps two at a time.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* value = argv[++i];
    // atoi gives 0 for text that is not a number, so a bad --port becomes 0 rather than an error.
    if (arg == "--port") port = std::atoi(value);
    else if (arg == "--layers") shape.layers = std::atoi(value);
    else if (arg == "--groups") shape.groups = std::atoi(value);
    else if (arg == "--columns") shape.columns = std::atoi(value);
    else if (arg == "--effects") shape.effects_per_layer = shape.effects_per_clip = std::atoi(value);
    else if (arg == "--seed") shape.seed = std::strtoull(value, nullptr, 10);
    else if (arg == "--bytes") bytes = std::atoll(value);
    else if (arg == "--composition") file = value;
    else if (arg == "--push-delay-ms") push_delay = std::atoi(value);
    else if (arg == "--apply-delay-ms") apply_delay = std::atoi(value);
    else if (arg == "--apply-cost-us") apply_cost = std::atoll(value);
    else if (arg == "--seed-lateness") lateness_seed = std::strtoull(value, nullptr, 10);
    else if (arg == "--apply-lateness-ms") {
      char colon = 0;
      // Needs a number, a ':' and a number: "5:20" gives 5 and 20, while "20:5", "-1:5" or "5-20"
      // print usage and exit 2.
      if (std::sscanf(value, "%lld%c%lld", &lateness_low, &colon, &lateness_high) != 3 || colon != ':' ||
          lateness_low < 0 || lateness_high < lateness_low) {
        usage();
        return 2;
      }
    }
    else if (arg == "--apply-pause") {
      char colon = 0;
      // Either part may be 0; the banner below reports pauses only when both are above 0.
      if (std::sscanf(value, "%lld%c%lld", &pause_every, &colon, &pause_ms) != 3 || colon != ':' || pause_every < 0 ||
          pause_ms < 0) {
        usage();
        return 2;
      }
    }
    else if (arg == "--subscription-answers" && std::string_view(value) == "first") answers_first = true;
    else if (arg == "--subscription-answers" && std::string_view(value) == "in-order") answers_first = false;
    else if (arg == "--version") {
      // sscanf stops at the first field it cannot read, so "7.23" passes with 2 fields and "7"
      // fails.
      if (std::sscanf(value, "%lld.%lld.%lld", &major, &minor, &micro) < 2) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }

  ovrel::testing::FakeResolume fake;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves in failed, so it and a composition that set_composition
    // rejects both exit 1.
    if (!in || !fake.set_composition(text.str())) {
      std::cerr << "cannot read a composition from " << file << "\n";
      return 1;
    }
  } else {
    // A --bytes above 0 replaces the whole shape, so --layers, --groups, --columns and --effects
    // are ignored and only --seed is kept.
    if (bytes > 0) {
      const auto seed = shape.seed;
      shape = ovrel::generator::shape_for_size(static_cast<std::size_t>(bytes), seed);
    }
    fake.set_composition(ovrel::generator::generate_composition_value(shape));
  }
  fake.set_push_delay(std::chrono::milliseconds(push_delay));
  fake.set_version(major, minor, micro);
  fake.set_apply_delay(std::chrono::milliseconds(apply_delay));
  fake.set_apply_cost(std::chrono::microseconds(apply_cost));
  // The range is passed even when left at 0:0.
  fake.set_apply_lateness(std::chrono::milliseconds(lateness_low), std::chrono::milliseconds(lateness_high),
                          lateness_seed);
  fake.set_apply_pause(static_cast<std::size_t>(pause_every), std::chrono::milliseconds(pause_ms));
  if (answers_first) fake.set_subscription_answers(ovrel::testing::FakeResolume::SubscriptionAnswers::AnswersFirst);

  // Signals are taken by this thread alone, so the server's thread must start with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The port is range-checked before narrowing it to 16 bits; a start result of 0 counts as
  // failure.
  if (port < 0 || port > 65535 || fake.start(static_cast<std::uint16_t>(port)) == 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "Fake Resolume " << major << "." << minor << "." << micro << " serving "
            << fake.composition_text().size() << " bytes of composition\n"
            << "  REST:      " << fake.base_url() << "/api/v1\n"
            << "  WebSocket: " << fake.ws_url() << "\n";
  // With the default 0:0, or with 0:HIGH only when HIGH is 0, no lateness line is printed.
  if (lateness_high > 0) {
    std::cout << "Applying each write " << lateness_low << " to " << lateness_high << " ms late (seed " << lateness_seed
              << ")\n";
  }
  if (pause_every > 0 && pause_ms > 0) {
    std::cout << "Applying writes in parts of " << pause_every << ", " << pause_ms << " ms apart\n";
  }
  std::cout << "Ctrl+C to stop." << std::endl;

  int received = 0;
  // Since SIGINT and SIGTERM are blocked in every thread, they do not end the process; sigwait
  // takes the first one to arrive and returns.
  sigwait(&signals, &received);
  // The fake is stopped before its recorded requests and messages are counted.
  fake.stop();
  std::cout << "Stopped after " << fake.requests().size() << " requests and " << fake.messages().size()
            << " WebSocket messages." << std::endl;
  return 0;
}
