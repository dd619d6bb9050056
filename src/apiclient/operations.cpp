// The definitions of the operations listed in operations.inc: each one builds
// its Args and runs the one call path with its Op.
#include "src/apiclient/call_path.h"
#include "src/apiclient/client.h"

namespace kestrune::apiclient {
namespace {
using enum Check;
using enum Form;
using enum Shape;
using namespace opflag;

#define KESTRUNE_CHECK_LIST(...) \
  { __VA_ARGS__ }
#define KESTRUNE_OP(Name, kind, service, method, shape, form, checks, flags)                     \
  constexpr Op k##Name = {#Name,        KESTRUNE_REQ_##kind, &Client::service,           method, \
                          Shape::shape, Form::form,          KESTRUNE_CHECK_LIST checks, flags};
#include "src/apiclient/operations.inc"
#undef KESTRUNE_OP
}  // namespace

#define KESTRUNE_OP(Name, kind, ...) \
  KESTRUNE_SIG_##kind(Client::Name) { return KESTRUNE_RET_##kind(Call(*this, k##Name, ctx, KESTRUNE_ARGS_##kind)); }
#include "src/apiclient/operations.inc"
#undef KESTRUNE_OP
}  // namespace kestrune::apiclient
