/*
 * Turns the outcome of a Redis call into the type its caller wants. The typed converters first
 * pass their input through AsReply, so that a failed call and an error reply leave by the same
 * path, and only then look at the reply's type. A type that does not fit becomes an error naming
 * what came and what was wanted.
 */
#include "src/redisdb/reply.h"

namespace kestrune::redisdb {
namespace {
Error unexpectedType(const Reply& r, std::string_view want) {
  // Indexed by the number of Reply::Type, so the order must follow that enum: kInteger is 3 and
  // gives "integer".
  static constexpr const char* kNames[] = {"nil", "status", "error", "integer", "string", "array"};
  return Errorf("redis: unexpected %s reply, want %s", kNames[static_cast<int>(r.type)], want);
}
}  // namespace

const Error& ErrNil() {
  static const Error err = Error::New("redis: nil");
  return err;
}

const Error& ErrClosed() {
  static const Error err = Error::New("redis: client is closed");
  return err;
}

Result<Reply> AsReply(Result<Reply> r) {
  // Redirections have to be read before this step: ParseRedirect needs the Reply, and here only
  // its text survives, inside an Error.
  if (r && r->IsError()) return Unexpected(Error::New(r->str));
  return r;
}

Result<int64_t> AsInteger(Result<Reply> r) {
  r = AsReply(std::move(r));
  if (!r) return Unexpected(r.error());
  if (r->type != Reply::Type::kInteger) return Unexpected(unexpectedType(*r, "integer"));
  return r->integer;
}

Result<std::string> AsString(Result<Reply> r) {
  r = AsReply(std::move(r));
  if (!r) return Unexpected(r.error());
  if (r->type == Reply::Type::kNil) return Unexpected(ErrNil());
  if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus) {
    return Unexpected(unexpectedType(*r, "string"));
  }
  return std::move(r->str);
}

Result<bool> AsBool(Result<Reply> r) {
  r = AsReply(std::move(r));
  if (!r) return Unexpected(r.error());
  switch (r->type) {
    case Reply::Type::kInteger:
      // Only exactly 1 is true, so a count of 2 reads as false.
      return r->integer == 1;
    case Reply::Type::kStatus:
      return r->str == "OK";
    case Reply::Type::kNil:
      return false;
    default:
      return Unexpected(unexpectedType(*r, "integer or status"));
  }
}

Result<StringMap> AsStringMap(Result<Reply> r) {
  r = AsReply(std::move(r));
  if (!r) return Unexpected(r.error());
  // An odd length would leave a field without a value. An empty array passes and gives an empty
  // map.
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0) {
    return Unexpected(unexpectedType(*r, "array of pairs"));
  }
  StringMap out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out[std::move(r->elements[i].str)] = std::move(r->elements[i + 1].str);
  }
  return out;
}

Result<OptionalStrings> AsOptionalStrings(Result<Reply> r) {
  r = AsReply(std::move(r));
  if (!r) return Unexpected(r.error());
  if (r->type != Reply::Type::kArray) return Unexpected(unexpectedType(*r, "array"));
  OptionalStrings out;
  out.reserve(r->elements.size());
  for (Reply& e : r->elements) {
    // Nil stays distinct from an empty string and keeps its place, so entry i still answers the
    // i-th field asked.
    if (e.type == Reply::Type::kNil) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(e.str));
    }
  }
  return out;
}

Result<void> AsNothing(Result<Reply> r) {
  r = AsReply(std::move(r));
  if (!r) return Unexpected(r.error());
  return {};
}
}  // namespace kestrune::redisdb
