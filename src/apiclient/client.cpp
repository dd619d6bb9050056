/*
 * Wires the whole client together: one registry, one token client and nine service clients that
 * share a credential and an HTTP token middleware. The dependency runs both ways, since the token
 * client is given the spm and core clients while all nine reach it through weak pointers.
 */
#include "src/apiclient/client.h"

#include "src/apiclient/http_token.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
Built BuildClient(std::shared_ptr<etcd::Client> cli, Config cfg, base::Now now) {
  if (cfg.Timeout == 0) cfg.Timeout = 120;
  // Must be read before `cli` is moved into the registry on the next line, which leaves it null.
  base::Executor& tasks = cli->Tasks();
  auto registry = std::make_shared<Registry>(std::move(cli), "/microservices");
  auto client = std::make_shared<Client>();
  client->Tokens = std::make_shared<TokenClient>(cfg, tasks, std::move(now));
  // The credential reaches the token client weakly: service clients must not keep it alive.
  std::weak_ptr<TokenClient> weak = client->Tokens;
  auto credential = std::make_shared<CustomCredential>([weak] { return weak.lock(); });
  const auto call_credential = credential->AsCallCredential(credential);
  const std::vector<Middleware> middlewares = {HttpToken([weak] { return weak.lock(); })};
  auto make = [&](const char* name) {
    return std::make_shared<ServiceClient>(name, cfg, registry, call_credential, middlewares);
  };
  client->SpmClient = make("spm");
  client->CoreClient = make("core");
  // Has to follow the creation of both clients, or SetClient would receive null pointers.
  client->Tokens->SetClient(client->SpmClient, client->CoreClient);
  client->FlowClient = make("flow");
  client->WarningClient = make("warning");
  client->DriverClient = make("driver");
  client->DataServiceClient = make("data-service");
  client->FlowEngineClient = make("flow-engine");
  client->ReportClient = make("report");
  client->LiveClient = make("live");
  // The captured pointer keeps the Client alive for as long as the cleanup exists, even if the
  // caller drops its own.
  base::Cleanup cleanup = [client] {
    for (const auto& service :
         {client->SpmClient, client->CoreClient, client->FlowClient, client->WarningClient, client->DriverClient,
          client->DataServiceClient, client->FlowEngineClient, client->ReportClient, client->LiveClient}) {
      service->Close();
    }
  };
  return {client, std::move(cleanup)};
}
}  // namespace kestrune::apiclient
