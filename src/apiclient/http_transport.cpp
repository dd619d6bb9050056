/*
 * Stores and finds the per-call records in a context and form-encodes query parameters. The two
 * records have separate keys, so setting one does not hide the other.
 */
#include "src/apiclient/http_transport.h"

#include <cctype>

namespace kestrune::apiclient {
namespace {
// The address is the key, not the value: both are 0 yet distinct.
const char kTransportKey = 0;
const char kClientTransportKey = 0;

void escapeInto(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  // Unsigned, so a byte above 127 is valid for isalnum and gives a table index of 0 to 15: 0xE4
  // becomes "%E4".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}
}  // namespace

Context WithTransport(const Context& ctx, Transport transport) {
  return base::WithValue(ctx, &kTransportKey, std::move(transport));
}

const Transport* TransportOf(const Context& ctx) { return base::ValueAs<Transport>(ctx, &kTransportKey); }

Context WithClientTransport(const Context& ctx, ClientTransport transport) {
  return base::WithValue(ctx, &kClientTransportKey, std::move(transport));
}

const ClientTransport* ClientTransportOf(const Context& ctx) {
  return base::ValueAs<ClientTransport>(ctx, &kClientTransportKey);
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Works as a test for the first pair because each pair writes at least "=". Pairs keep the
    // given order, repeated keys included.
    if (!out.empty()) out += '&';
    escapeInto(out, key);
    out += '=';
    escapeInto(out, value);
  }
  return out;
}
}  // namespace kestrune::apiclient
