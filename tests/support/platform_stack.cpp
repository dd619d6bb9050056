/*
 * Assembles a simulated platform around etcd: connect, clear old registrations, create the
 * platform from the seed, then start and register each instance. Set-up steps go through OrThrow,
 * so a failing one ends construction with an exception that names it. Tear-down runs the other way
 * round, instances before the etcd client.
 */
#include "tests/support/platform_stack.h"

#include "tests/support/or_throw.h"
#include "tests/support/shared_etcd.h"

namespace kestrune::testing {
namespace {
// Where every platform service registers its instances.
constexpr const char* kRegistrations = "/microservices/";
}  // namespace

PlatformStack::PlatformStack(PlatformStackOptions options) {
  if (options.etcd == nullptr) own_etcd_ = std::make_unique<EtcdServer>();
  etcd_server_ = options.etcd != nullptr ? options.etcd : own_etcd_.get();
  etcd_ = OrThrow(ConnectEtcd(*etcd_server_), "etcd");
  // On a shared etcd, records of an earlier stack would otherwise lead discovery to servers that
  // are gone.
  OrThrow(etcd_->DeletePrefix(Context::Background(), kRegistrations), "clear registrations");
  registrar_ = std::make_unique<platformsim::EtcdRegistrar>(etcd_);
  platform_ = std::make_unique<platformsim::Platform>(OrThrow(platformsim::Store::FromJson(options.seed), "seed"),
                                                      std::move(options.platform));
  for (auto& instance : options.instances) AddInstance(std::move(instance));
}

PlatformStack::~PlatformStack() {
  platform_->gate().Release();  // a held call would keep its server from stopping
  instances_.clear();
  std::ignore = etcd_->Close();
}

platformsim::SimServer& PlatformStack::AddInstance(platformsim::ServerOptions options, bool http) {
  auto server = OrThrow(platformsim::SimServer::Start(*platform_, std::move(options)), "platform-sim");
  auto info = server->Info();
  // Blanked in this copy of the info, which the records are made from; the server itself is not
  // changed.
  if (!http) info.http_address.clear();
  // Registered after the server has started, so the records carry the addresses it reports.
  OrThrow(platformsim::Register(*registrar_, platformsim::InstanceRecords(info)), "register the platform");
  instances_.push_back(std::move(server));
  // The vector holds pointers, so this reference stays valid when more instances are added.
  return *instances_.back();
}

void PlatformStack::RemoveInstance(size_t i) {
  auto& server = instances_.at(i);
  // Records go first, while the server still exists to supply its info. An index out of range
  // throws std::out_of_range in at() above.
  OrThrow(platformsim::Deregister(*registrar_, platformsim::InstanceRecords(server->Info())), "deregister");
  instances_.erase(instances_.begin() + static_cast<std::ptrdiff_t>(i));
}
}  // namespace kestrune::testing
