// Addresses of the RabbitMQ transport. The plain address carries the password:
// keep it out of log lines and error texts, and use the masked one there.
#pragma once

#include <string>

#include "src/config/records.h"

namespace kestrune::mq {

// "amqp://%s:%s@%s:%d/%s" of user name, password, host, port and virtual host.
std::string RabbitDNS(const config::RabbitMQSection& cfg);
// The same with the password replaced by "***".
std::string MaskedRabbitDNS(const config::RabbitMQSection& cfg);
}  // namespace kestrune::mq
