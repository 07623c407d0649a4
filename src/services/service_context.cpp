#include "services/service_context.h"

namespace ovrel {

ServiceContext::ServiceContext(Parts parts)
    : app(std::move(parts.app)),
      rest_client(std::move(parts.rest_client)),
      connection(std::move(parts.connection)),
      subscriptions(std::move(parts.subscriptions)),
      cache(std::move(parts.cache)),
      controls(std::move(parts.project.controls)),
      autosave_tx(std::move(parts.autosave_tx)),
      parameter_templates(std::move(parts.project.parameter_templates)),
      mutation_tx(std::move(parts.mutation_tx)) {
  if (!rest_client) rest_client = std::make_shared<runtime::AsyncRwLock<RestClient>>(RestClient(""));
  if (!cache) cache = std::make_shared<CompositionCache>();
  if (!controls) controls = std::make_shared<runtime::AsyncRwLock<ControlList>>();
  if (!parameter_templates) parameter_templates = std::make_shared<runtime::AsyncRwLock<ParameterTemplates>>();
  if (!subscriptions) subscriptions = std::make_shared<SubscriptionRegistry>();
}

std::shared_ptr<ServiceContext> make_service_context(ServiceContext::Parts parts) {
  return std::make_shared<ServiceContext>(std::move(parts));
}

}  // namespace ovrel
