// One member table per record: visitMembers(record, f) calls
// f(name, member[, secret]) for every member in declared order. The name is
// the configuration key (matched without regard to case when decoding) and
// the JSON key when printing; `secret` marks members printed masked. The same
// tables serve decoding (non-const record) and printing (const record).
#pragma once

#include <concepts>
#include <type_traits>

#include "src/config/records.h"

namespace kestrune::config {

// S is deduced as either R or const R, and both must reach the same table, hence the remove_const.
// The comparison is exact: a type derived from a record does not match and needs a table of its
// own. All tables share one signature, so this constraint alone decides which overload a record
// gets.
template <class S, class R>
concept RecordOf = std::same_as<std::remove_const_t<S>, R>;

// Passed as the third argument, which is left out for ordinary members. A visitor must therefore
// accept both two and three arguments, as the one in Encoder does by defaulting its flag to false.
inline constexpr bool kSecret = true;

// The visitor is called once per member, so it is used as a plain lvalue and not forwarded;
// forwarding it could let the first call consume it.
template <RecordOf<EtcdSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Endpoints", s.Endpoints);
  f("DialTimeout", s.DialTimeout);
  f("Username", s.Username);
  // With Secrets::kMask, "pw" is printed as "******" while "" stays "", so a reader can still tell
  // that no password is set. The flag changes nothing about the stored value.
  f("Password", s.Password, kSecret);
  f("RequestTimeout", s.RequestTimeout);
}

template <RecordOf<CaptchaSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Store", s.Store);
  f("Length", s.Length);
  f("Width", s.Width);
  f("Height", s.Height);
  f("RedisDB", s.RedisDB);
  f("RedisPrefix", s.RedisPrefix);
}

// The calls, not the struct, fix the order of the printed keys. Moving a line here reorders the
// JSON, while moving a field in the struct does not.
template <RecordOf<LogSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Level", s.Level);
  f("Format", s.Format);
  f("Output", s.Output);
  f("OutputFile", s.OutputFile);
  f("MaxAge", s.MaxAge);
  f("RotationTime", s.RotationTime);
  f("RotationSize", s.RotationSize);
  f("RotationCount", s.RotationCount);
  f("EnableHook", s.EnableHook);
  f("HookLevels", s.HookLevels);
  f("Hook", s.Hook);
  f("HookMaxThread", s.HookMaxThread);
  f("HookMaxBuffer", s.HookMaxBuffer);
}

template <RecordOf<JWTAuthSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Enable", s.Enable);
  f("SigningMethod", s.SigningMethod);
  // The flag belongs to this one member; SigningMethod beside it is printed in full. A new member
  // that holds a credential needs kSecret here, since nothing is inferred from its name.
  f("SigningKey", s.SigningKey, kSecret);
  f("Expired", s.Expired);
  f("Store", s.Store);
  f("FilePath", s.FilePath);
  f("RedisDB", s.RedisDB);
  f("RedisPrefix", s.RedisPrefix);
}

template <RecordOf<RedisSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Type", s.Type);
  f("Addrs", s.Addrs);
  f("Password", s.Password, kSecret);
  f("PoolSize", s.PoolSize);
}

template <RecordOf<ServerHTTPSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Timeout", s.Timeout);
  f("CertFile", s.CertFile);
  f("KeyFile", s.KeyFile);
  f("ShutdownTimeout", s.ShutdownTimeout);
  f("MaxContentLength", s.MaxContentLength);
  f("MaxLoggerLength", s.MaxLoggerLength);
}

template <RecordOf<ServerGRPCSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Timeout", s.Timeout);
  f("Limit", s.Limit);
}

template <RecordOf<ServerSection> S, class F>
void visitMembers(S& s, F&& f) {
  // A map is handed over whole, so its entries are up to the visitor. Encoder writes them in the
  // sorted order of std::map, whatever order the configuration used.
  f("Metadata", s.Metadata);
  // A nested record is passed as one member and its table is not entered from here. The visitor
  // has to recurse by calling visitMembers on it, as Encoder does in its overload for records.
  f("HTTP", s.HTTP);
  f("GRPC", s.GRPC);
}

template <RecordOf<EndpointSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Metadata", s.Metadata);
  f("Host", s.Host);
}

template <RecordOf<RootSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("UserName", s.UserName);
}

template <RecordOf<CORSSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Enable", s.Enable);
  f("AllowOrigins", s.AllowOrigins);
  f("AllowMethods", s.AllowMethods);
  f("AllowHeaders", s.AllowHeaders);
  f("AllowCredentials", s.AllowCredentials);
  f("MaxAge", s.MaxAge);
}

template <RecordOf<GZIPSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Enable", s.Enable);
  // The spelling is part of the configuration key. Correcting the string alone would stop existing
  // configurations from matching it and would change the printed key.
  f("ExcludedExtentions", s.ExcludedExtentions);
  f("ExcludedPaths", s.ExcludedPaths);
}

template <RecordOf<CasbinSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Enable", s.Enable);
  f("Debug", s.Debug);
  f("Model", s.Model);
  f("AutoLoad", s.AutoLoad);
  f("AutoLoadInternal", s.AutoLoadInternal);
}

template <RecordOf<RateLimiterSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Enable", s.Enable);
  f("Count", s.Count);
  f("RedisDB", s.RedisDB);
}

// The API section is written with its wire keys (lower camel case).
template <RecordOf<APIServiceSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("metadata", s.Metadata);
}

template <RecordOf<APISection> S, class F>
void visitMembers(S& s, F&& f) {
  // Decoding ignores case, so "EtcdConfig" would match as well, but printing uses the string
  // exactly as written here.
  f("etcdConfig", s.EtcdConfig);
  f("metadata", s.Metadata);
  // The values are records, so for each service name the visitor ends up in the APIServiceSection
  // table, giving for example {"services": {"a": {"metadata": {}}}}.
  f("services", s.Services);
  f("type", s.Type);
  f("projectId", s.ProjectId);
  f("ak", s.AK);
  f("sk", s.SK, kSecret);
  f("timeout", s.Timeout);
}

template <RecordOf<FlowSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("WriteTimeout", s.WriteTimeout);
}

template <RecordOf<MinioSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Endpoint", s.Endpoint);
  f("AccessKeyID", s.AccessKeyID);
  f("SecretAccessKey", s.SecretAccessKey, kSecret);
  f("UseSSl", s.UseSSl);
  f("ExpireIn", s.ExpireIn);
}

template <RecordOf<FileServerSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("FileServerType", s.FileServerType);
  f("FileServer", s.FileServer);
  f("MediaLibraryPath", s.MediaLibraryPath);
  f("SystemDefaultMediaLibrary", s.SystemDefaultMediaLibrary);
  f("SystemDefaultMediaLibraryMod", s.SystemDefaultMediaLibraryMod);
  f("UserFilesPath", s.UserFilesPath);
  // No secret flag is needed here: Encoder ignores the flag for a record, and SecretAccessKey is
  // marked in the table of MinioSection. Marking this line instead would mask nothing.
  f("MinioConfig", s.MinioConfig);
}

template <RecordOf<MQTTSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  f("KeepAlive", s.KeepAlive);
  f("ConnectTimeout", s.ConnectTimeout);
  f("ProtocolVersion", s.ProtocolVersion);
  f("Order", s.Order);
  f("ClientIdPrefix", s.ClientIdPrefix);
}

template <RecordOf<RabbitMQSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  f("VHost", s.VHost);
  f("Exchange", s.Exchange);
  f("Queue", s.Queue);
}

// Both broker sections are visited whatever MQType says, so the unused one is printed too, with
// its defaults.
template <RecordOf<MQSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("MQType", s.MQType);
  f("EnableSubShare", s.EnableSubShare);
  f("MQTT", s.MQTT);
  f("RabbitMQ", s.RabbitMQ);
}

template <RecordOf<InfluxSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Protocol", s.Protocol);
  f("Addr", s.Addr);
  f("HttpAddr", s.HttpAddr);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  f("Sharding", s.Sharding);
  f("CreateDatabaseSql", s.CreateDatabaseSql);
  f("RetentionPolicy", s.RetentionPolicy);
}

template <RecordOf<Influx2Section> S, class F>
void visitMembers(S& s, F&& f) {
  f("Addr", s.Addr);
  // This record has two credentials, the token and the password, and each carries its own mark.
  f("Token", s.Token, kSecret);
  f("Org", s.Org);
  f("Bucket", s.Bucket);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  // From here on the members are optional. An unset one is printed as null, which keeps "not
  // configured" apart from a configured false or 0.
  f("UseGZip", s.UseGZip);
  f("LogLevel", s.LogLevel);
  f("MaxRetries", s.MaxRetries);
  f("MaxIdleConns", s.MaxIdleConns);
  f("MaxIdleConnsPerHost", s.MaxIdleConnsPerHost);
  f("IdleConnTimeout", s.IdleConnTimeout);
  f("DialTimeout", s.DialTimeout);
  f("TLSHandshakeTimeout", s.TLSHandshakeTimeout);
}

template <RecordOf<TDengineSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("DriverName", s.DriverName);
  f("Addr", s.Addr);
  f("WriteBatchSize", s.WriteBatchSize);
}

template <RecordOf<CassandraSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Addrs", s.Addrs);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  f("Consistency", s.Consistency);
}

template <RecordOf<TSDBSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("DBType", s.DBType);
  f("DBName", s.DBName);
  f("Timeout", s.Timeout);
  f("MaxConn", s.MaxConn);
  f("Influx", s.Influx);
  f("Influx2", s.Influx2);
  f("TDengine", s.TDengine);
  f("Cassandra", s.Cassandra);
}

template <RecordOf<PprofSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Enable", s.Enable);
  f("Prefix", s.Prefix);
  f("Host", s.Host);
  f("Port", s.Port);
}

template <RecordOf<ReplicasSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("Enable", s.Enable);
  f("LeaseSeconds", s.LeaseSeconds);
}

template <RecordOf<CatchUpSection> S, class F>
void visitMembers(S& s, F&& f) {
  // The value is passed as stored, so a default of -1 is printed as -1 unless something has
  // replaced it in the record by then.
  f("WindowSeconds", s.WindowSeconds);
  f("Ledger", s.Ledger);
  f("MisfireSeconds", s.MisfireSeconds);
  f("Uncertain", s.Uncertain);
}

template <RecordOf<RebuildsSection> S, class F>
void visitMembers(S& s, F&& f) {
  f("ListMiB", s.ListMiB);
}

// Decoding and printing both know only what is listed here. A field added to Config without a line
// in this table compiles, but is neither filled nor shown.
template <RecordOf<Config> S, class F>
void visitMembers(S& s, F&& f) {
  f("Version", s.Version);
  f("ServerName", s.ServerName);
  f("RunMode", s.RunMode);
  // A text, and a different key from the section "Etcd" below: matching ignores case but not the
  // rest of the name.
  f("EtcdConfig", s.EtcdConfig);
  f("Platform", s.Platform);
  f("CheckOffTag", s.CheckOffTag);
  f("ResyncSeconds", s.ResyncSeconds);
  f("Etcd", s.Etcd);
  f("PrintConfig", s.PrintConfig);
  f("Swagger", s.Swagger);
  f("Captcha", s.Captcha);
  f("Log", s.Log);
  f("JWTAuth", s.JWTAuth);
  f("Redis", s.Redis);
  f("Server", s.Server);
  // A list of records, unlike the text list of the same name in EtcdSection. Encoder writes an
  // array with one object per endpoint.
  f("Endpoints", s.Endpoints);
  f("LocaleDir", s.LocaleDir);
  f("Root", s.Root);
  f("CORS", s.CORS);
  f("GZIP", s.GZIP);
  f("Casbin", s.Casbin);
  f("RateLimiter", s.RateLimiter);
  f("API", s.API);
  f("Flow", s.Flow);
  f("FileServer", s.FileServer);
  f("MQ", s.MQ);
  f("TSDB", s.TSDB);
  f("Pprof", s.Pprof);
  f("Replicas", s.Replicas);
  f("CatchUp", s.CatchUp);
  f("Rebuilds", s.Rebuilds);
}

template <RecordOf<AppConfig> S, class F>
void visitMembers(S& s, F&& f) {
  // Puts the whole service record one level down: this table finds the server name under
  // App.ServerName, while decoding into a bare Config finds it at the top level. ScanFile fills an
  // AppConfig and Scan a Config, so one file may hold both forms.
  f("App", s.App);
  f("Forbidden", s.Forbidden);
  f("FileServerType", s.FileServerType);
  f("FileServer", s.FileServer);
  f("MediaLibraryPath", s.MediaLibraryPath);
  f("SystemDefaultMediaLibrary", s.SystemDefaultMediaLibrary);
  f("Backup", s.Backup);
  f("Html", s.Html);
  f("SVG", s.SVG);
}

// True for a type that has a table. Strings, lists and maps have none, so Encoder's overload for
// records does not compete with those for containers. The lambda takes any number of arguments to
// suit calls with and without the secret flag. Since visitMembers returns void, its body is not
// compiled for this check, so a mistake inside a table shows up only where the table is used.
template <class R>
concept Record = requires(R& r) {
  visitMembers(r, [](auto&&...) {});
};
}  // namespace kestrune::config
