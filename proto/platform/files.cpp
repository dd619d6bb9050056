#include "proto/platform/files.h"

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "flow/flow.pb.h"
#include "live/live.pb.h"
#include "report/report.pb.h"
#include "spm/spm.pb.h"
#include "warning/warning.pb.h"

namespace kestrune::platform_proto {
std::vector<const google::protobuf::FileDescriptor*> Files() {
  // A static link keeps an object file only when something refers to it, and a
  // file with services only has nothing else to refer to: naming each file's
  // descriptor table keeps all of them, with their pool registration.
  static const google::protobuf::internal::DescriptorTable* const kTables[] = {
      &descriptor_table_api_2fapi_2eproto,        &descriptor_table_core_2fcore_2eproto,
      &descriptor_table_spm_2fspm_2eproto,        &descriptor_table_flow_2fflow_2eproto,
      &descriptor_table_engine_2fengine_2eproto,  &descriptor_table_warning_2fwarning_2eproto,
      &descriptor_table_report_2freport_2eproto,  &descriptor_table_live_2flive_2eproto,
      &descriptor_table_dataService_2fds_2eproto, &descriptor_table_driver_2fdriver_2eproto,
  };
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (const auto* table : kTables) {
    files.push_back(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(table->filename));
  }
  return files;
}
}  // namespace kestrune::platform_proto
