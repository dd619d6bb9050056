// The API client as the service's users see it: the project list of Stats and
// the flow engine of the flow start. Part of the wiring, which alone knows both.
#pragma once

#include <memory>

#include "src/apiclient/client.h"
#include "src/app/stats.h"
#include "src/flow/flow_start.h"

namespace kestrune::app {

class ProjectSourceAdapter final : public bll::ProjectSource {
 public:
  explicit ProjectSourceAdapter(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}
  Result<void> QueryProject(const Context& ctx, const nlohmann::json& query, apiclient::Destination result) override {
    return client_->QueryProject(ctx, query, std::move(result));
  }

 private:
  const std::shared_ptr<apiclient::Client> client_;
};

class FlowEngineAdapter final : public flow::FlowEngine {
 public:
  explicit FlowEngineAdapter(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}
  Result<void> Run(const Context& ctx, std::string_view project_id, std::string_view config, std::string_view element,
                   const nlohmann::json& variables) override {
    auto run = client_->Run(ctx, project_id, config, element, variables);
    if (!run) return Unexpected(run.error());
    return {};
  }
  void RunAsync(const Context& ctx, std::string_view project_id, std::string_view config, std::string_view element,
                const nlohmann::json& variables, flow::RunDone done) override {
    client_->RunAsync(ctx, project_id, config, element, variables,
                      [done = std::move(done)](Result<apiclient::RunResponse> run) {
                        if (!run) return done(Unexpected(run.error()));
                        done({});
                      });
  }

 private:
  const std::shared_ptr<apiclient::Client> client_;
};
}  // namespace kestrune::app
