#include "src/app/stats.h"

#include <charconv>

#include "src/base/executor.h"
#include "src/logger/logger.h"

namespace kestrune::bll {
namespace {

constexpr auto kTaskTimeout = std::chrono::seconds(60);

Result<int> atoi(std::string_view text) {
  int v = 0;
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Unexpected(Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  return v;
}

// "08:30:15" -> hour, minute, second; "30:15" -> minute, second; "8" -> hour.
Result<void> normaliseHms(nlohmann::json& start) {
  const std::string hms = start["hms"].get<std::string>();
  std::vector<int> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = hms.find(':', from);
    auto n = atoi(std::string_view(hms).substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (!n) return Unexpected(Errorf("时分秒字符串转数字失败:%s", n.error()));
    parts.push_back(*n);
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() == 2) {
    start["minute"] = parts[0];
    start["second"] = parts[1];
    return {};
  }
  const char* names[] = {"hour", "minute", "second"};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) start[names[i]] = parts[i];
  return {};
}
StatsOptions withSpawn(StatsOptions o) {
  if (!o.spawn) o.spawn = [](std::function<void()> task) { base::ProcessExecutor().Go(std::move(task)); };
  return o;
}
}  // namespace

Result<void> NormaliseSettings(nlohmann::json& settings) {
  if (settings.contains("endTime") && settings["endTime"].is_string()) {
    auto end = timex::ParseLocal("YYYY-MM-DDThh:mm:ss+08:00", settings["endTime"].get<std::string>());
    if (!end) return Unexpected(Errorf("时间范围字段格式错误:%s", end.error()));
    settings["endTime"] = timex::Rfc3339Local(*end);
  }
  if (settings.contains("startTime") && settings["startTime"].is_object() && settings["startTime"].contains("hms") &&
      settings["startTime"]["hms"].is_string()) {
    if (auto ok = normaliseHms(settings["startTime"]); !ok) return ok;
  }
  if (settings.contains("startValidTime") && settings["startValidTime"].is_string()) {
    const std::string text = settings["startValidTime"].get<std::string>();
    auto valid = timex::ParseLocal("YYYY-MM-DD hh:mm:ss", text);
    if (!valid) valid = timex::ParseLocal("YYYY-MM-DDThh:mm:ss+08:00", text);
    if (!valid) return Unexpected(Errorf("startValidTime时间范围字段格式错误:%s", valid.error()));
    settings["startValidTime"] = timex::Rfc3339Local(*valid);
  }
  return {};
}

Stats::Stats(flow::ScheduleServices services, std::shared_ptr<mq::MQ> mq, std::shared_ptr<ProjectSource> projects,
             StatsOptions options)
    : services_(std::move(services)),
      mq_(std::move(mq)),
      projects_(std::move(projects)),
      options_(withSpawn(std::move(options))) {}

Context Stats::subscriptionContext() const {
  return mq::WithExchange(mq::WithQueue(Context::Background(), options_.queue), options_.exchange);
}

Result<void> Stats::ReceiveData() {
  std::weak_ptr<Stats> weak = weak_from_this();
  Spawn spawn = options_.spawn;
  auto mq = mq_.lock();
  if (!mq) return Unexpected(Error::New("消息队列客户端已关闭"));
  return mq->Consume(
      subscriptionContext(), {"scheduleFlow", "#"}, 3,
      [weak, spawn](const std::string&, const std::vector<std::string>& parts, const std::string& payload) {
        auto task = [weak, parts, payload] {
          if (auto self = weak.lock()) self->syncStatsRedisData(parts, payload);
        };
        spawn(std::move(task));
      });
}

Result<void> Stats::Connect(mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  if (auto ok = ReceiveData(); !ok) return Unexpected(Errorf("再次启动实时数据订阅错误: %s", ok.error()));
  return {};
}

Result<void> Stats::Lost(mq::MQ&) { return {}; }

void Stats::syncStatsRedisData(const std::vector<std::string>& parts, const std::string& payload) {
  // The deadline binds the registration started below; nothing cancels it earlier.
  const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
  const logger::Entry log = logger::WithContext(ctx);
  if (parts.size() < 3) {
    log.Warnf("解析topic失败，topic长度小于3");
    return;
  }
  const std::string project_id = parts[parts.size() - 2];
  const std::string& kind = parts.back();
  const Spawn& spawn = options_.spawn;
  if (kind == "add") {
    nlohmann::json flow_data;
    try {
      flow_data = nlohmann::json::parse(payload);
      if (!flow_data.is_object()) throw std::runtime_error("the event data is not a JSON object");
    } catch (const std::exception& e) {
      log.Errorf("解序列化事件数据失败:%s", e.what());
      return;
    }
    if (flow_data.contains("settings") && flow_data["settings"].is_object()) {
      if (auto ok = NormaliseSettings(flow_data["settings"]); !ok) {
        log.Errorf("%s", ok.error());
        return;
      }
    }
    spawn([ctx, services = services_, project_id, flow_data] {
      std::ignore = flow::TriggerAddScheduleFlow(ctx, services, project_id, flow_data);
    });
  } else if (kind == "change") {
    spawn([ctx, services = services_, project_id] {
      std::ignore = flow::TriggerEditOrDeleteScheduleFlow(ctx, services, project_id);
    });
  }
}

Result<std::vector<entitys::ProjectSchema>> Stats::GetProjects(const Context& ctx) {
  std::vector<entitys::ProjectSchema> projects;
  if (options_.platform == "single") {
    projects.push_back({"default", "默认项目", true, false});
  } else if (options_.platform == "multi") {
    const nlohmann::json query = {{"project", {{"id", 1}, {"name", 1}, {"status", 1}, {"hasSSO", 1}}}};
    if (auto ok = projects_->QueryProject(ctx, query, &projects); !ok) {
      return Unexpected(Errorf("查询项目错误: %s", ok.error()));
    }
  }
  return projects;
}

Result<void> Stats::StartCron() {
  const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
  auto projects = GetProjects(ctx);
  if (!projects) logger::WithContext(ctx).Fatalf("查询项目错误,%s", projects.error());
  for (const auto& project : *projects) {
    auto task = [ctx, services = services_, id = project.ID] {
      std::ignore = flow::TriggerEditOrDeleteScheduleFlow(ctx, services, id);
    };
    options_.spawn(std::move(task));
  }
  return {};
}

Result<std::shared_ptr<Stats>> NewStats(flow::ScheduleServices services, std::shared_ptr<mq::MQ> mq,
                                        std::shared_ptr<ProjectSource> projects, StatsOptions options) {
  auto stats = std::make_shared<Stats>(std::move(services), mq, std::move(projects), std::move(options));
  if (auto ok = stats->ReceiveData(); !ok) return Unexpected(Errorf("启动实时数据订阅错误: %s", ok.error()));
  mq->Callback(stats);
  return stats;
}
}  // namespace kestrune::bll
