/*
 * Builds the ServiceContext that the services share. The constructor moves each input in, then
 * fills every shared piece left null with an empty default: a REST client with an empty URL, a
 * fresh composition cache, project name, control list, parameter templates and subscription
 * registry. As a result, code using the context can dereference these pieces without checking
 * them. memory_return is created only when the connection carries services with an executor, and
 * it is built from that executor, kMemoryReturnQuiet and return_freed_memory_to_system.
 * make_service_context returns the context in a shared_ptr, so its users can hold weak references
 * to it.
 */
#include "services/service_context.h"

#include <chrono>

#include "base/memory_tuning.h"

namespace ovrel {

namespace {

// Resolume sends a composition again after each change, a few in a row while the user edits.
constexpr std::chrono::seconds kMemoryReturnQuiet{10};

}  // namespace

ServiceContext::ServiceContext(Inputs inputs)
    : app(std::move(inputs.app)),
      rest_client(std::move(inputs.rest_client)),
      connection(std::move(inputs.connection)),
      subscriptions(std::move(inputs.subscriptions)),
      cache(std::move(inputs.cache)),
      project_name(std::move(inputs.project.name)),
      controls(std::move(inputs.project.controls)),
      autosave_tx(std::move(inputs.autosave_tx)),
      parameter_templates(std::move(inputs.project.parameter_templates)),
      mutation_tx(std::move(inputs.mutation_tx)) {
  // Each default applies only to a member whose input was null; a non-null input is kept as given.
  if (!rest_client) rest_client = std::make_shared<runtime::AsyncRwLock<RestClient>>(RestClient(""));
  if (!cache) cache = std::make_shared<CompositionCache>();
  if (!project_name) project_name = std::make_shared<runtime::AsyncRwLock<std::string>>();
  if (!controls) controls = std::make_shared<runtime::AsyncRwLock<ControlList>>();
  if (!parameter_templates) parameter_templates = std::make_shared<runtime::AsyncRwLock<ParameterTemplates>>();
  if (!subscriptions) subscriptions = std::make_shared<SubscriptionRegistry>();
  if (connection.services && connection.services->executor) {
    memory_return = std::make_shared<runtime::AfterQuiet>(connection.services->executor, kMemoryReturnQuiet,
                                                          &return_freed_memory_to_system);
  }
}

// Holds the read lock only while copying the client, so callers can make requests on their copy
// without blocking writers to the shared client.
boost::asio::awaitable<RestClient> copy_rest_client(const SharedRestClient& client) {
  auto guard = co_await client->read();
  co_return *guard;
}

std::shared_ptr<ServiceContext> make_service_context(ServiceContext::Inputs inputs) {
  return std::make_shared<ServiceContext>(std::move(inputs));
}

}  // namespace ovrel
