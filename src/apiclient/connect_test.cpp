// Lazy connection over a fake etcd: a failed connect is tried again by the
// next call, one connection per service client, the watch wait, calls that
// find no usable instance, and channels only for announced addresses. No
// network.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "api/api.pb.h"
#include "src/apiclient/service.h"
#include "src/base/response_error.h"

namespace kestrune::apiclient {
namespace {

// A watch handle with nothing behind it: events reach the stored handler through Emit, so Stop has
// nothing to end.
class NoWatch final : public etcd::Watch {
 public:
  void Stop() override {}
};

// Serves GetPrefix from `kvs`, failing the first `failures` reads; a held
// fake blocks reads until released. Emit hands events to the latest watch.
class FakeEtcd final : public etcd::Client {
 public:
  // The hold is waited out before anything is counted, so reads() leaves out a read still blocked
  // but includes failed ones. The prefix is ignored: a successful read returns all of kvs_,
  // whichever service was asked for.
  Result<etcd::RangeResult> GetPrefix(const Context&, const std::string&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    ++reads_;
    if (failures_ > 0) {
      --failures_;
      return Unexpected(Error::New("etcd down"));
    }
    return etcd::RangeResult{kvs_, 1};
  }
  Result<std::unique_ptr<etcd::Watch>> WatchPrefix(const std::string&, int64_t, etcd::WatchHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return std::make_unique<NoWatch>();
  }
  base::Executor& Tasks() override { return base::ProcessExecutor(); }
  Result<etcd::RangeResult> Get(const Context&, const std::string&) override { return unused(); }
  Result<int64_t> Put(const Context&, const std::string&, const std::string&, int64_t) override { return unused(); }
  Result<std::optional<etcd::KeyValue>> PutIfAbsent(const Context&, const std::string&, const std::string&,
                                                    int64_t) override {
    return unused();
  }
  Result<int64_t> Delete(const Context&, const std::string&) override { return unused(); }
  Result<int64_t> DeletePrefix(const Context&, const std::string&) override { return unused(); }
  Result<etcd::Lease> Grant(const Context&, int64_t) override { return unused(); }
  Result<int64_t> KeepAliveOnce(const Context&, int64_t) override { return unused(); }
  Result<void> Revoke(const Context&, int64_t) override { return unused(); }
  Result<void> Close() override { return {}; }

  // Replaces all three settings at once, so leaving out `kvs` empties the records. It wakes no
  // one: a read already blocked needs Release, not a Set with `held` false.
  void Set(int failures, bool held, std::vector<etcd::KeyValue> kvs = {}) {
    std::lock_guard lock(mu_);
    failures_ = failures;
    held_ = held;
    kvs_ = std::move(kvs);
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void Emit(const std::vector<etcd::Event>& events) {
    // The handler is copied under the lock and run outside it: mu_ is not recursive, so a handler
    // that came back into the fake would deadlock.
    etcd::WatchHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    ASSERT_TRUE(handler) << "no watch";
    handler(events);
  }

 private:
  static std::unexpected<Error> unused() { return Unexpected(Error::New("unused")); }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int failures_ = 0;
  int reads_ = 0;
  std::vector<etcd::KeyValue> kvs_;
  etcd::WatchHandler handler_;
};

etcd::KeyValue record(std::string key, std::string value) {
  etcd::KeyValue kv;
  kv.key = std::move(key);
  kv.value = std::move(value);
  return kv;
}

// A core instance "i<port>" at 127.0.0.1:<port>; nothing is sent to it.
etcd::KeyValue coreInstance(int port) {
  const std::string id = "i" + std::to_string(port);
  return record("/microservices/core/" + id, R"({"id":")" + id + R"(","name":"core","endpoints":["grpc://127.0.0.1:)" +
                                                 std::to_string(port) + R"("]})");
}

etcd::Event announced(int port) { return {etcd::Event::Type::kPut, coreInstance(port)}; }
etcd::Event withdrawn(int port) { return {etcd::Event::Type::kDelete, record(coreInstance(port).key, "")}; }

// What a stream opens with: the picked instance's channel, held by the caller
// for the stream's life, with no call made.
struct ChannelHold {};
}  // namespace

// Written outside the unnamed namespace, because a specialization must sit in a namespace
// enclosing Conn, and ahead of the test that first uses it. As a member it reaches the private
// prepare, which picks the instance as for a real call. Unlike the general Invoke it counts
// nothing and sends nothing.
template <>
Result<void> Conn::Invoke<ChannelHold, std::shared_ptr<grpc::Channel>>(const Context& ctx, const std::string& method,
                                                                       const ChannelHold&,
                                                                       std::shared_ptr<grpc::Channel>* channel) {
  grpc::ClientContext context;
  auto prepared = prepare(ctx, method, context);
  if (!prepared) return Unexpected(prepared.error());
  *channel = std::move(*prepared);
  return {};
}

namespace {

class ApiConnectTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEtcd> etcd_ = std::make_shared<FakeEtcd>();
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>(etcd_, "/microservices");
};

TEST_F(ApiConnectTest, FailedConnectIsTriedAgainByTheNextCall) {
  etcd_->Set(1, false);
  ServiceClient client("core", Config{}, registry_, {});
  auto first = client.Stub();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "grpc.Dial error: etcd down");
  EXPECT_NE(first.error().AsResponse(), nullptr);
  auto second = client.Stub();
  ASSERT_TRUE(second) << second.error().Text();
  auto third = client.Stub();
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get());
  // One failed read and one good one: the third Stub shares the second's connection, where a new
  // dial would have read again.
  EXPECT_EQ(etcd_->reads(), 2);
}

TEST_F(ApiConnectTest, ConcurrentFirstCallsMakeOneConnection) {
  ServiceClient client("core", Config{}, registry_, {});
  std::vector<std::shared_ptr<Conn>> got(4);
  std::vector<std::thread> callers;
  // Each thread writes only its own slot of a vector that no longer grows, and the slots are read
  // after the joins, so they need no lock.
  for (auto& slot : got) {
    callers.emplace_back([&client, &slot] {
      auto conn = client.Stub();
      if (conn) slot = *conn;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& conn : got) EXPECT_EQ(conn.get(), got[0].get());
  // Four failed calls would leave four equal null slots and pass the comparison above.
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(etcd_->reads(), 1);
}

TEST_F(ApiConnectTest, WatchThatIsNotSetUpInTimeFailsTheDial) {
  etcd_->Set(0, true);
  auto conn = CreateConn("core", Config{}, *registry_, {}, std::chrono::milliseconds(20));
  // Released ahead of the assertions, since a failing ASSERT returns at once and would leave the
  // read blocked.
  etcd_->Release();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "discovery create watcher overtime");
}

TEST_F(ApiConnectTest, CallsWithoutUsableInstanceFailUnsent) {
  struct Case {
    const char* name;
    std::vector<etcd::KeyValue> kvs;
  };
  // The last record's service name merely begins with "core". The fake returns it whatever prefix
  // was asked for, so it is the code behind the read that has to turn it away.
  const Case cases[] = {
      {"no instance", {}},
      {"no grpc endpoint",
       {record("/microservices/core/a", R"({"id":"a","name":"core","endpoints":["http://127.0.0.1:1"]})")}},
      {"another service",
       {record("/microservices/core-x/a", R"({"id":"a","name":"core-x","endpoints":["grpc://127.0.0.1:1"]})")}},
  };
  for (const auto& c : cases) {
    etcd_->Set(0, false, c.kvs);
    auto conn = CreateConn("core", Config{}, *registry_, {});
    // Connecting succeeds in all three cases; the lack of a usable instance shows only once a call
    // is made.
    ASSERT_TRUE(conn) << c.name;
    api::QueryRequest request;
    api::Response reply;
    auto ok = (*conn)->Invoke(Context::Background(), "/core.AppService/Query", request, &reply);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().Text(), "rpc error: code = Unavailable desc = no instance available") << c.name;
  }
}

TEST_F(ApiConnectTest, ChannelsOnlyForTheAddressesAnnouncedNow) {
  constexpr int kStays = 1;
  etcd_->Set(0, false, {coreInstance(kStays)});
  auto conn = CreateConn("core", Config{}, *registry_, {});
  ASSERT_TRUE(conn) << conn.error().Text();
  auto open = [&] {
    std::shared_ptr<grpc::Channel> channel;
    auto ok = (*conn)->Invoke(Context::Background(), "/core.AppService/Query", ChannelHold{}, &channel);
    EXPECT_TRUE(ok) << ok.error().Text();
    return channel;
  };
  // Instances come and go one after the other, each used while announced;
  // the first two channels are held as two streams would hold them.
  std::vector<std::shared_ptr<grpc::Channel>> held;
  // Channels left over from withdrawn instances would show in the count: 3 in the second round
  // (ports 1, 2000 and 2001) and 51 after the last.
  for (int port = 2000; port < 2050; ++port) {
    etcd_->Emit({announced(port)});
    for (int i = 0; i < 2; ++i) {  // equal weights: two picks reach both instances
      auto channel = open();
      if (port == 2000) held.push_back(std::move(channel));
    }
    EXPECT_EQ((*conn)->Channels(), 2u) << port;
    etcd_->Emit({withdrawn(port)});
  }
  // One more pick after the last withdrawal: with port 1 alone still announced, this must be its
  // channel.
  auto stays = open();
  EXPECT_EQ((*conn)->Channels(), 1u);
  ASSERT_EQ(held.size(), 2u);
  // Removes the entry that is the same channel object as `stays`. Had port 1's channel been made
  // anew during the 50 rounds, both entries would remain and the size check below would fail.
  std::erase(held, stays);
  ASSERT_EQ(held.size(), 1u) << "the withdrawn instance's channel was not among those held";
  // The withdrawn instance's channel lives on only in the stream holding it.
  std::weak_ptr<grpc::Channel> gone = held[0];
  // A weak_ptr adds nothing to the count, so 1 means held[0] is the sole owner and the connection
  // has let go.
  EXPECT_EQ(gone.use_count(), 1);
  held.clear();
  EXPECT_TRUE(gone.expired());
}
}  // namespace
}  // namespace kestrune::apiclient
