// The per-call credential of HTTP calls: the operation's request headers,
// "Request-Type: service" and "Authorization: Bearer <token>".
#pragma once

#include <functional>
#include <memory>

#include "src/apiclient/auth.h"
#include "src/apiclient/http_transport.h"

namespace kestrune::apiclient {
// `f` returns the token client (the one CustomCredential holds). Refuses a
// context without the HTTP client transport ("客户端上下文错误"); a request
// that already has a non-empty "Authorization" is sent without a token fetch;
// a token failure is returned and nothing is sent.
Middleware HttpToken(std::function<std::shared_ptr<TokenClient>()> f);
}  // namespace kestrune::apiclient
