/*
 * Compares and copies routes and derives their identifiers and event texts. NetString supplies the
 * domains of a dynamic route or the prefix of another, and GetHAUniqueID joins it to the network
 * ID.
 */
#include "api/netmap/netmap.h"

namespace vl::netmap {

std::string_view String(NetworkType t) {
  switch (t) {
    case NetworkType::IPv4:
      return "IPv4";
    case NetworkType::IPv6:
      return "IPv6";
    case NetworkType::Domain:
      return "Domain";
  }
  return "Invalid";
}

netmap::NetID HAUniqueID::NetID() const {
  // Searches from the end because the network ID may hold a bar: "a|b|c" gives "a|b". Without a
  // bar the whole text is returned.
  const size_t bar = id_.rfind('|');
  return bar == std::string::npos ? id_ : id_.substr(0, bar);
}

Route Route::Copy() const {
  Route r = *this;
  r.AccountID.clear();
  return r;
}

// AccountID is not compared, so a route equals its Copy(), which clears that field. A new field
// has to be added here by hand to count.
bool Route::Equal(const Route& o) const {
  return ID == o.ID && Description == o.Description && NetID == o.NetID && Network == o.Network &&
         KeepRoute == o.KeepRoute && NetworkType == o.NetworkType && Peer == o.Peer && PeerID == o.PeerID &&
         Metric == o.Metric && Masquerade == o.Masquerade && Enabled == o.Enabled && Domains == o.Domains &&
         Groups == o.Groups && PeerGroups == o.PeerGroups && AccessControlGroups == o.AccessControlGroups;
}

bool Equal(const Route* a, const Route* b) {
  // With at least one null, the pointers are equal only if both are.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

netmap::EventMeta Route::EventMeta() const {
  return {
      {"name", NetID},
      {"network_range", Network.String()},
      {"domains", Domains.SafeString()},
      {"peer_id", Peer},
      {"peer_groups", fmt::format("{}", fmt::join(PeerGroups, ", "))},
  };
}

HAUniqueID Route::GetHAUniqueID() const {
  return HAUniqueID(NetID + "|" + NetString());
}

ResID Route::GetResourceID() const {
  const size_t colon = ID.find(':');
  return colon == std::string::npos ? ID : ID.substr(0, colon);
}

std::string Route::NetString() const {
  if (IsDynamic()) return Domains.SafeString();
  return Network.String();
}

}  // namespace vl::netmap
