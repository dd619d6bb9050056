// How the MQTT transport's settings become paho client options. Pure apart
// from the object id, which reads the clock and a per-process random value.
#pragma once

#include <string>

#include <mqtt/connect_options.h>

#include "src/config/records.h"

namespace kestrune::mq {

// "tcp://%s:%d" of Host and Port.
std::string MQTTDNS(const config::MQTTSection& cfg);
// 24 lower-case hex digits in the BSON ObjectId layout: 4-byte seconds time
// stamp, 5-byte per-process random value, 3-byte counter.
std::string NewObjectID();
// The prefix, "_" and a fresh object id; empty when the prefix is empty (the
// broker assigns one then).
std::string MQTTClientID(const std::string& prefix);
// Clean session, automatic reconnection (1 s doubling up to 10 min), connect
// time-out (20 s when 0), keep-alive (60 s when 0), credentials, and the
// protocol version only when it is 3 or 4 (0 means 4), or a bridge's 131 or
// 132, which are sent as 3 and 4.
mqtt::connect_options MQTTConnectOptions(const config::MQTTSection& cfg);
}  // namespace kestrune::mq
