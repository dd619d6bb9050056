#include "src/apiclient/http_token.h"

#include "src/apiclient/errors.h"

namespace kestrune::apiclient {

Middleware HttpToken(std::function<std::shared_ptr<TokenClient>()> f) {
  return [f = std::move(f)](HttpHandler next) -> HttpHandler {
    return [f, next = std::move(next)](const Context& ctx, HttpRequest& request) -> Result<HttpResponse> {
      if (ClientTransportOf(ctx) == nullptr) return Unexpected(Plain("客户端上下文错误"));
      if (const Transport* transport = TransportOf(ctx)) {
        for (const auto& [key, value] : transport->ReqHeader) request.header[key] = value;
      }
      request.header["Request-Type"] = "service";
      if (auto it = request.header.find("Authorization"); it == request.header.end() || it->second.empty()) {
        auto client = f ? f() : nullptr;
        if (client == nullptr) return Unexpected(Plain("客户端上下文错误"));
        auto token = client->Token();
        if (!token) return Unexpected(token.error());
        request.header["Authorization"] = "Bearer " + *token;
      }
      return next(ctx, request);
    };
  };
}
}  // namespace kestrune::apiclient
