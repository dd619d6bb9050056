/*
 * Puts the credential and the operation's headers on an HTTP request before passing it on. It runs
 * inside RestClient's chain and needs the context mark that Invoke sets. A fetched token is
 * remembered for the length of the call, so that a 401 reply can make the token client drop it.
 */
#include "src/apiclient/http_token.h"

#include "src/apiclient/errors.h"
#include "src/base/response_error.h"

namespace kestrune::apiclient {

Middleware HttpToken(std::function<std::shared_ptr<TokenClient>()> f) {
  return [f = std::move(f)](HttpHandler next) -> HttpHandler {
    return [f, next = std::move(next)](const Context& ctx, HttpRequest& request) -> Result<HttpResponse> {
      if (ClientTransportOf(ctx) == nullptr) return Unexpected(Plain("客户端上下文错误"));
      if (const Transport* transport = TransportOf(ctx)) {
        // Replaces a header of the same name in any case. Done before the test below, so an
        // Authorization given here also prevents a fetch.
        for (const auto& [key, value] : transport->ReqHeader) request.header[key] = value;
      }
      request.header["Request-Type"] = "service";
      std::shared_ptr<TokenClient> client;
      std::string token;
      if (auto it = request.header.find("Authorization"); it == request.header.end() || it->second.empty()) {
        // Stays null when the request brought its own credential; a 401 then leaves the cached
        // token alone.
        client = f ? f() : nullptr;
        if (client == nullptr) return Unexpected(Plain("客户端上下文错误"));
        auto fetched = client->Token(ctx);
        if (!fetched) return Unexpected(fetched.error());
        token = std::move(*fetched);
        request.header["Authorization"] = "Bearer " + token;
      }
      auto response = next(ctx, request);
      // A token the platform ended early is not sent again.
      if (client && !response) {
        // Null when the failure was no HTTP error reply, such as a time-out. The failed call is
        // not repeated here.
        const base::ResponseError* refused = response.error().AsResponse();
        if (refused != nullptr && refused->StatusCode == 401) client->Forget(token);
      }
      return response;
    };
  };
}
}  // namespace kestrune::apiclient
