// Shared by the operations tests: one etcd, one simulated platform instance
// registered for every service, and one client over them, made on first use
// and kept for the whole binary. Each case starts with no calls and no scripts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/apiclient/client.h"
#include "src/base/response_error.h"
#include "tests/support/platform_stack.h"

namespace kestrune::apiclient {

// A token the platform accepts from callers that bring their own ("s1" is
// what the table-driven cases pass as a first text argument).
inline constexpr const char* kUserToken = "s1";

struct OpsStack {
  OpsStack();
  ~OpsStack();
  // A second client whose etcd connection is closed: any attempt to connect
  // a service fails, so a check that comes first is seen to come first.
  std::shared_ptr<Client> Detached();

  testing::PlatformStack stack;
  std::shared_ptr<etcd::Client> etcd;
  platformsim::Platform* platform;
  std::shared_ptr<Client> client;
  base::Cleanup cleanup;
};

OpsStack& Stack();

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform().ClearCalls();
    platform().ClearScripts();
  }
  static platformsim::Platform& platform() { return *Stack().platform; }
  static Client& client() { return *Stack().client; }
  static Context ctx() { return Context::Background(); }
  // The calls this case made, token fetches left out.
  static std::vector<platformsim::Call> OperationCalls() {
    auto calls = platform().Calls();
    std::erase_if(calls, [](const platformsim::Call& c) { return c.method.ends_with("/GetToken"); });
    return calls;
  }
};

// The ResponseError inside `err`; fails the test when there is none.
inline const base::ResponseError& Record(const Error& err) {
  static const base::ResponseError kNone;
  const auto* r = err.AsResponse();
  EXPECT_NE(r, nullptr) << err.Text();
  return r ? *r : kNone;
}

// The error of a call, or no error when it succeeded.
template <class R>
Error ErrorOf(const Result<R>& r) {
  return r ? Error() : r.error();
}

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace kestrune::apiclient
