// The configuration records: the service record Config with its sections, and
// the program record AppConfig around it. Members keep the order and names in
// which configuration keys name them. Plain values: filled once at start by the
// loader, only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::config {

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// Seconds an etcd dial waits for an endpoint when none is configured: a dial
// without an end would leave the process unable to start or stop.
inline constexpr int64_t kDefaultDialTimeout = 5;

struct EtcdSection {
  TextList Endpoints;                         // "host:port"
  int64_t DialTimeout = kDefaultDialTimeout;  // seconds; not positive: the default
  std::string Username;
  std::string Password;
  int64_t RequestTimeout = 0;  // seconds a read or write may take; 0 = 10
};

struct CaptchaSection {
  std::string Store;
  int64_t Length = 0, Width = 0, Height = 0, RedisDB = 0;
  std::string RedisPrefix;
};

struct LogSection {
  int64_t Level = 0;
  std::string Format, Output, OutputFile;
  int64_t MaxAge = 0, RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  TextList HookLevels;
  std::string Hook;
  int64_t HookMaxThread = 0, HookMaxBuffer = 0;
};

struct JWTAuthSection {
  bool Enable = false;
  std::string SigningMethod, SigningKey;
  int64_t Expired = 0;
  std::string Store, FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct RedisSection {
  std::string Type;  // "cluster" (any case) or single server
  TextList Addrs;
  std::string Password;
  int64_t PoolSize = 0;
};

struct ServerHTTPSection {
  std::string Host;
  int64_t Port = 0;
  uint64_t Timeout = 0;
  std::string CertFile, KeyFile;
  int64_t ShutdownTimeout = 0, MaxContentLength = 0, MaxLoggerLength = 0;
};

struct ServerGRPCSection {
  std::string Host;
  int64_t Port = 0, Timeout = 0, Limit = 0;
};

struct ServerSection {
  TextMap Metadata;
  ServerHTTPSection HTTP;
  ServerGRPCSection GRPC;
};

struct EndpointSection {
  TextMap Metadata;
  std::string Host;
};

struct RootSection {
  std::string UserName;
};

struct CORSSection {
  bool Enable = false;
  TextList AllowOrigins, AllowMethods, AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIPSection {
  bool Enable = false;
  TextList ExcludedExtentions, ExcludedPaths;
};

struct CasbinSection {
  bool Enable = false, Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;
};

struct RateLimiterSection {
  bool Enable = false;
  int64_t Count = 0, RedisDB = 0;
};

struct APIServiceSection {
  TextMap Metadata;
};

struct APISection {
  std::string EtcdConfig;
  TextMap Metadata;
  std::map<std::string, APIServiceSection> Services;
  std::string Type, ProjectId, AK, SK;
  uint64_t Timeout = 0;
};

struct FlowSection {
  std::string Host;
  int64_t Port = 0, WriteTimeout = 0;
};

struct MinioSection {
  std::string Endpoint, AccessKeyID, SecretAccessKey;
  bool UseSSl = false;
  int64_t ExpireIn = 0;
};

struct FileServerSection {
  std::string FileServerType, FileServer, MediaLibraryPath, SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  MinioSection MinioConfig;
};

struct MQTTSection {
  std::string Host;
  int64_t Port = 0;
  std::string Username, Password;
  uint64_t KeepAlive = 0, ConnectTimeout = 0, ProtocolVersion = 0;
  bool Order = false;
  std::string ClientIdPrefix;
};

struct RabbitMQSection {
  std::string Host;
  int64_t Port = 0;
  std::string Username, Password, VHost, Exchange, Queue;
};

struct MQSection {
  std::string MQType;  // "MQTT" or "RABBIT", any case
  bool EnableSubShare = false;
  MQTTSection MQTT;
  RabbitMQSection RabbitMQ;
};

struct InfluxSection {
  std::string Protocol, Addr, HttpAddr, Username, Password;
  bool Sharding = false;
  std::string CreateDatabaseSql, RetentionPolicy;
};

struct Influx2Section {
  std::string Addr, Token, Org, Bucket, Username, Password;
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel, MaxRetries, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeout, DialTimeout,
      TLSHandshakeTimeout;
};

struct TDengineSection {
  std::string DriverName, Addr;
  int64_t WriteBatchSize = 0;
};

struct CassandraSection {
  TextList Addrs;
  std::string Username, Password, Consistency;
};

struct TSDBSection {
  std::string DBType, DBName;
  int64_t Timeout = 0, MaxConn = 0;
  InfluxSection Influx;
  Influx2Section Influx2;
  TDengineSection TDengine;
  CassandraSection Cassandra;
};

struct PprofSection {
  bool Enable = false;
  std::string Prefix, Host;
  int64_t Port = 0;
};

// Replicas of one deployment: one of them fires, chosen through etcd.
struct ReplicasSection {
  bool Enable = false;       // off: this process fires every flow, as a lone one does
  int64_t LeaseSeconds = 0;  // the leadership lease; 5 when 0
};

// Seconds missed while nobody fired (a restart, a failover), fired late.
struct CatchUpSection {
  // How far back; -1: 60 s for a lone process, the lease + 5 s with replicas.
  int64_t WindowSeconds = -1;
  // The firing ledger in the shared Redis; off: no claims and nothing caught
  // up, the replica fence alone keeps a second from running twice.
  bool Ledger = true;
  // A firing not started this many seconds after its due second is counted
  // missed, not started; -1: 60, or the window when that is longer.
  int64_t MisfireSeconds = -1;
  // A second an earlier process claimed and never marked answered: "skip" (at
  // most once) or "refire" (at least once).
  std::string Uncertain = "skip";
};

// Project rebuilds.
struct RebuildsSection {
  // Flow lists being read at once, counted by what their reading takes (about
  // four times the reply's size); a list past what is left waits its turn. 512 when 0.
  int64_t ListMiB = 0;
};

// The service record.
struct Config {
  std::string Version;
  std::string ServerName;
  std::string RunMode;
  std::string EtcdConfig;
  std::string Platform;     // "single", "multi", or none
  std::string CheckOffTag;  // when the timeout-warning pass runs; "15 0/2 * * * ?" when empty
  // Every project is rebuilt from the platform's list this often, spread over
  // the period (an event lost on the way); 0: never. -1: 300.
  int64_t ResyncSeconds = -1;
  EtcdSection Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  CaptchaSection Captcha;
  LogSection Log;
  JWTAuthSection JWTAuth;
  RedisSection Redis;
  ServerSection Server;
  std::vector<EndpointSection> Endpoints;
  std::string LocaleDir;
  RootSection Root;
  CORSSection CORS;
  GZIPSection GZIP;
  CasbinSection Casbin;
  RateLimiterSection RateLimiter;
  APISection API;
  FlowSection Flow;
  FileServerSection FileServer;
  MQSection MQ;
  TSDBSection TSDB;
  PprofSection Pprof;
  ReplicasSection Replicas;
  CatchUpSection CatchUp;
  RebuildsSection Rebuilds;
};

// The program record: the service record under App, and the program's own members.
struct AppConfig {
  Config App;
  bool Forbidden = false;
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  std::string Backup;
  std::string Html;
  std::string SVG;

  bool IsDebugMode() const { return App.RunMode == "debug"; }
};
}  // namespace kestrune::config
