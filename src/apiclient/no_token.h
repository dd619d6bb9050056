// The mark of a platform call that failed for want of an access token: no
// token was cached and none could be had before the call's deadline (or the
// fetch failed), so the call never left. The token client logs such failures
// once per spell; a caller that fails many calls at once (the firings) can
// tell them from the others without logging each. Header only: the firings
// look for the mark without linking the client.
#pragma once

#include "src/base/error.h"

namespace kestrune::apiclient {
// On the chain of every such failure (found with Is). It adds no text: each
// failure keeps the text it always had ("请求错误, context deadline exceeded").
inline const Error& ErrNoToken() {
  static const Error mark = Error::New("");
  return mark;
}
}  // namespace kestrune::apiclient
