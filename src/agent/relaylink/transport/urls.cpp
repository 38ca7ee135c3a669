/*
 * Turns a relay URL into what a dial needs. One function serves QUIC and the other WebSocket, and
 * both take the rels and rel schemes with default ports 443 and 80. They are pure text work:
 * nothing is resolved or connected, and input they reject comes back as an error.
 */
#include <fmt/format.h>

#include "platform/core/text.h"

#include "agent/relaylink/transport/transport.h"
#include "platform/core/netaddr.h"

namespace vl::relaylink::transport {
namespace {

bool isIP(std::string_view host) { return IPAddr::Parse(host).has_value(); }

}  // namespace

Result<QUICTarget> QUICHostPort(std::string_view relayURL) {
  std::string_view rest;
  std::string_view defaultPort;
  if (relayURL.starts_with("rels://")) {
    rest = relayURL.substr(7);
    defaultPort = "443";
  } else if (relayURL.starts_with("rel://")) {
    rest = relayURL.substr(6);
    defaultPort = "80";
  } else {
    return Fail(fmt::format("unsupported scheme: {}", relayURL));
  }
  QUICTarget t;
  auto hp = SplitHostPort(rest);
  if (!hp) {
    // Only a missing port is recoverable, and it is recognised by the error's text, so rewording
    // that message in SplitHostPort would break port defaulting here and in WSURLFor.
    if (hp.error().Message().find("missing port") == std::string::npos) return Fail(hp.error());
    // No port: the default one goes after the text as it stands (an IPv6
    // address keeps its brackets).
    t.hostPort = fmt::format("{}:{}", rest, defaultPort);
    auto again = SplitHostPort(t.hostPort);
    if (!again) return Fail(again.error());
    t.host = again->host;
  } else {
    t.host = hp->host;
    t.hostPort = JoinHostPort(hp->host, hp->port);
  }
  if (t.host.empty()) return Fail(fmt::format("relay URL {} has no host", relayURL));
  // For an IP literal serverName keeps its initial value.
  if (!isIP(t.host)) t.serverName = t.host;
  return t;
}

Result<WSTarget> WSURLFor(std::string_view relayURL) {
  WSTarget t;
  std::string_view rest;
  if (relayURL.starts_with("rels:")) {
    t.tls = true;
    rest = relayURL.substr(5);
  } else if (relayURL.starts_with("rel:")) {
    rest = relayURL.substr(4);
  } else {
    return Fail(fmt::format("unsupported scheme: {}", relayURL));
  }
  std::string wsURL = std::string(t.tls ? "wss:" : "ws:") + std::string(rest);
  if (!rest.starts_with("//")) return Fail(fmt::format("parse {}: missing host", Quote(wsURL)));
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view query;
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    size_t q = tail.find('?');
    // The query keeps its '?' and stops before '#'. Without a fragment, npos - q is still a huge
    // count, which substr clamps to the end.
    if (q != std::string_view::npos) query = tail.substr(q, tail.find('#', q) - q);
  }
  // Drops user info; the last '@' counts, as earlier ones belong to it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return Fail(fmt::format("parse {}: missing host", Quote(wsURL)));

  std::string defaultPort = t.tls ? "443" : "80";
  auto hp = SplitHostPort(authority);
  if (hp) {
    t.host = hp->host;
    t.port = hp->port.empty() ? defaultPort : hp->port;
  } else {
    if (hp.error().Message().find("missing port") == std::string::npos) {
      return Fail(Wrap(fmt::format("parse {}", Quote(wsURL)), hp.error()));
    }
    std::string_view h = authority;
    // The TLS setup parses host as an IP address, so the brackets come off.
    if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
    t.host = std::string(h);
    t.port = defaultPort;
  }
  if (t.host.empty()) return Fail(fmt::format("parse {}: missing host", Quote(wsURL)));
  for (char c : t.port) {
    if (c < '0' || c > '9') return Fail(fmt::format("parse {}: invalid port {}", Quote(wsURL), Quote(t.port)));
  }
  t.hostPort = JoinHostPort(t.host, t.port);
  // Sent in the upgrade request as written, so a defaulted port shows only in hostPort.
  t.hostField = std::string(authority);
  t.url = fmt::format("{}://{}/relay{}", t.tls ? "wss" : "ws", authority, query);
  return t;
}

}  // namespace vl::relaylink::transport
