/*
 * These tests build the whole application state against a fake Resolume server inside a temporary
 * home. The order is: configure writes the data folders and a config naming the URL,
 * init_app_state assembles the state from that config, auto_connect connects it, and
 * shutdown_app_state ends it. The fixture's run drives each coroutine to completion. Lock guards
 * taken on shared cells are released before the next step, so no later call has to wait on a guard
 * the test still holds.
 */
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/shutdown.h"
#include "commands/persistence.h"
#include "resolume/connection.h"
#include "services/request_mutation.h"
#include "storage/persistence_files.h"
#include "support/fake_resolume.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

class AppStateTest : public test::RuntimeFixture {
 protected:
  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::shared_ptr<testing::RecordingEventSink> sink_ = std::make_shared<testing::RecordingEventSink>();
  // Events the state emits go to sink_, which the version test searches by name.
  AppHandle app_{sink_, nullptr};

  // Must run before init_app_state, which reads the config from disk. ASSERT_TRUE inside this void
  // helper returns only from the helper, not from the test.
  void configure(const std::string& url) {
    ASSERT_TRUE(persistence::blocking::ensure_data_folders().ok());
    AppConfig config;
    config.resolume_url = url;
    ASSERT_TRUE(persistence::blocking::write_config(config).ok());
  }
};

TEST_F(AppStateTest, StartsAndConnectsToTheConfiguredResolume) {
  fake_.start();
  configure(fake_.ws_url());
  auto state = run(init_app_state(app_, runtime_.executor(), runtime_.blocking_executor()));
  run(auto_connect(state));
  auto status = run(state->connection.status->lock());
  EXPECT_EQ(*status, ConnectionStatus::Connected);
  // Released here so that no later step, shutdown included, waits on this test's guard.
  status.unlock();
  EXPECT_TRUE(fake_.wait_for_ws_clients(1));
  auto base = run(state->rest_client->read());
  EXPECT_EQ(base->base_url(), fake_.base_url());
  base.unlock();

  // The orderly end refuses new work and leaves nothing running that holds the application.
  run(shutdown_app_state(state));
  // Once shutdown has run, a new connection is refused. The ternary turns an unexpected success
  // into a string that cannot match, so the failure message shows either outcome.
  Result<void> again = run(start_connection(fake_.ws_url(), state->connection, app_, state->subscriptions));
  EXPECT_EQ(again.ok() ? "connected" : again.error().display(), "Connection: Connection closed: the program is ending");
  Result<CreateControlResult> created =
      run(request_mutation(state->services->mutation_tx, mutation::CreateControl{std::nullopt, "Late", "u", {}}));
  EXPECT_FALSE(created.ok());
  // Weak pointers watch the state and its services. Once the test drops its last strong reference,
  // both must expire, which proves no task or worker still holds them.
  std::weak_ptr<AppState> app = state;
  std::weak_ptr<ServiceContext> services = state->services;
  state.reset();
  EXPECT_TRUE(app.expired());
  EXPECT_TRUE(services.expired());
}

TEST_F(AppStateTest, TooOldResolumeIsRecordedAndNotConnected) {
  fake_.start();
  // 7.21.0 is below the 7.22.0 minimum named in the expected payload.
  fake_.set_version(7, 21, 0);
  configure(fake_.ws_url());
  auto state = run(init_app_state(app_, runtime_.executor(), runtime_.blocking_executor()));
  run(auto_connect(state));
  auto last = run(state->last_unsupported_version->read());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->current, "7.21.0");
  last.unlock();
  bool notified = false;
  for (const auto& e : sink_->events()) {
    if (e.name == "ovrel:unsupported-version") {
      notified = true;
      EXPECT_EQ(e.payload, R"({"current":"7.21.0","minimum":"7.22.0"})");
    }
  }
  EXPECT_TRUE(notified);
  // The version check happens before any WebSocket upgrade, so the fake accepts none.
  EXPECT_EQ(fake_.ws_connections_accepted(), 0u);
  run(shutdown_app_state(state));
}

TEST_F(AppStateTest, CommandsWorkOnTheAssembledState) {
  // The fake is never started: only its URL goes into the config, and nothing in this test
  // connects.
  configure(fake_.ws_url());
  auto state = run(init_app_state(app_, runtime_.executor(), runtime_.blocking_executor()));
  const CommandContext ctx = command_context(*state);
  // Saving under a new name makes it the active project in memory and in the config, and writes
  // projects/Encore.json.
  ASSERT_TRUE(run(commands::save_as_project(ctx, "Encore")).ok());
  EXPECT_EQ(run(commands::get_active_project(ctx)).value(), "Encore");
  EXPECT_EQ(run(commands::get_config(ctx))->active_project, "Encore");
  EXPECT_TRUE(std::filesystem::exists(home_.projects_dir() / "Encore.json"));
  run(shutdown_app_state(state));
}

}  // namespace
}  // namespace ovrel
