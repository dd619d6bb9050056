// The stack registers what it starts where discovery looks, and a stack on the
// binary's shared etcd starts from no registrations.
#include "tests/support/platform_stack.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/shared_etcd.h"

namespace kestrune::testing {
namespace {
using nlohmann::json;

// Key -> record under the registrations' prefix.
std::map<std::string, json> registrations(PlatformStack& stack) {
  auto got = stack.etcd()->GetPrefix(Context::Background(), "/microservices/");
  // An EXPECT, since ASSERT macros need a function returning void. After a failure the map stays
  // empty and the caller's comparison fails as well.
  EXPECT_TRUE(got) << got.error().Text();
  std::map<std::string, json> out;
  if (got) {
    for (const auto& kv : got->kvs) out[kv.key] = json::parse(kv.value);
  }
  return out;
}

TEST(PlatformStackTest, RegistersEveryInstanceForEveryService) {
  PlatformStack stack({.instances = {{.id = "a", .metadata = {}}, {.id = "b", .metadata = {{"env", "x"}}}}});
  stack.AddInstance({.id = "grpc-only", .metadata = {}}, false);
  std::map<std::string, json> want;
  for (size_t i = 0; i < 3; ++i) {
    auto info = stack.instance(i).Info();
    // Info() still reports the HTTP address, so the expectation blanks it just as AddInstance did
    // for the records.
    if (info.id == "grpc-only") info.http_address.clear();
    for (const auto& record : platformsim::InstanceRecords(info)) want[record.key] = record.value;
  }
  // Guards the expectation itself: if two instances shared a key, the map would hold fewer than
  // three records per service.
  EXPECT_EQ(want.size(), 3 * platformsim::ServiceNames().size());
  EXPECT_EQ(registrations(stack), want);
}

TEST(PlatformStackTest, ASharedEtcdStartsWithoutEarlierRegistrations) {
  struct Case {
    const char* name;
    size_t instances;
  };
  // The order matters: "none" follows a stack that registered an instance, so a leftover record
  // would show up there.
  const Case cases[] = {{"one instance", 1}, {"none", 0}, {"two instances", 2}};
  for (const auto& c : cases) {
    PlatformStackOptions options{.etcd = &SharedEtcd()};
    // The options start with one default instance: 1 keeps it, 0 removes it and 2 adds another.
    options.instances.resize(c.instances);
    PlatformStack stack(std::move(options));
    std::set<std::string> ids;
    // Each instance has a record per service; the set reduces them to one id per instance.
    for (const auto& [key, record] : registrations(stack)) ids.insert(record.value("id", ""));
    std::set<std::string> want;
    for (size_t i = 0; i < c.instances; ++i) want.insert(stack.instance(i).id());
    EXPECT_EQ(ids, want) << c.name;
    EXPECT_EQ(&stack.etcd_server(), &SharedEtcd()) << c.name;
  }
}
}  // namespace
}  // namespace kestrune::testing
