// The status overview: one record of where this device stands, built from
// the agent's answer to Info, and its forms for people (short summary, full
// detail) and for programs (JSON, YAML).
//
// Everything here runs in the command-line process on an answer already
// received; nothing blocks, nothing is shared between threads. The
// diagnostics archive uses the same converter and the full-detail text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace veltrana::agent::v1 {
class InfoResponse;
class AgentEvent;
}  // namespace veltrana::agent::v1

namespace vl::statusview {

// A point in time with the zone offset it is shown in. `seconds` counts
// from the Unix epoch; the zero value is 0001-01-01T00:00:00Z, which means
// "never".
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The instant in UTC / in the local time zone of the process.
  static Time UTC(int64_t seconds, int32_t nanos);
  static Time Local(int64_t seconds, int32_t nanos);
  static Time Now();
  // RFC 3339 with the fraction as needed and "Z" or "+hh:mm".
  std::string RFC3339() const;
  friend bool operator==(const Time&, const Time&) = default;
};

struct ManagementStateOutput {
  std::string URL;
  bool Connected = false;
  std::string Error;
};
using SignalStateOutput = ManagementStateOutput;

struct RelayStateOutputDetail {
  std::string URI;
  bool Available = false;
  std::string Error;
};

struct RelayStateOutput {
  int Total = 0;
  int Available = 0;
  std::vector<RelayStateOutputDetail> Details;
};

struct NsServerGroupStateOutput {
  std::vector<std::string> Servers;
  std::vector<std::string> Domains;
  bool Enabled = false;
  std::string Error;
};

// A pair of ICE candidate kinds or addresses, ours and theirs.
struct IceCandidatePair {
  std::string Local;
  std::string Remote;
};

struct PeerStateDetailOutput {
  std::string IP;
  std::string FQDN;
  std::string PubKey;
  std::string Status;
  Time LastStatusUpdate;
  std::string ConnType;
  std::chrono::nanoseconds Latency{0};
  int64_t TransferReceived = 0;
  int64_t TransferSent = 0;
  Time LastWireguardHandshake;
  IceCandidatePair IceCandidateType;
  IceCandidatePair IceCandidateEndpoint;
  std::string RelayAddress;
  bool RosenpassEnabled = false;
  std::vector<std::string> Networks;
};

struct PeersStateOutput {
  int Total = 0;
  int Connected = 0;
  std::vector<PeerStateDetailOutput> Details;
};

struct SystemEventOutput {
  Time Timestamp;
  std::string ID;
  std::string Severity;
  std::string Category;
  std::string UserMessage;
  std::string Message;
  std::map<std::string, std::string> Metadata;
};

struct NetworkWarningOutput {
  std::string Kind;
  std::string Network;
  std::string Interface;
  std::string Range;
  bool BlocksTunnel = false;
  std::string Message;
};

struct OutputOverview {
  std::string ProfileName;
  std::string CliVersion;
  std::string DaemonVersion;
  std::string IP;
  std::string FQDN;
  std::string PubKey;
  bool KernelInterface = false;
  bool RosenpassEnabled = false;
  bool RosenpassPermissive = false;
  bool LazyConnectionEnabled = false;
  std::vector<std::string> Networks;
  int NumberOfForwardingRules = 0;
  ManagementStateOutput ManagementState;
  SignalStateOutput SignalState;
  RelayStateOutput Relays;
  std::vector<NsServerGroupStateOutput> NSServerGroups;
  PeersStateOutput Peers;
  std::vector<SystemEventOutput> Events;
  std::vector<NetworkWarningOutput> Warnings;
  std::string ForwardingError;
  std::string AccountEmail;  // text form only; never in JSON or YAML
  std::optional<Time> AwaitingApprovalSince;
};

// Consistent replacement of addresses and domain names; one instance per
// record. Implemented by the diagnostics anonymizer.
class Anonymizer {
 public:
  virtual ~Anonymizer() = default;
  virtual std::string AnonymizeIPString(std::string_view text) = 0;
  virtual std::string AnonymizeDomain(std::string_view name) = 0;
  virtual std::string AnonymizeURI(std::string_view text) = 0;
  virtual std::string AnonymizeRoute(std::string_view text) = 0;
  virtual std::string AnonymizeString(std::string_view text) = 0;
};

// The device filters of `info`. `namePrefixSet` holds the entries of
// `namePrefixes` in lower case; `addressSet` the addresses as written.
struct Filters {
  std::string status;
  std::vector<std::string> namePrefixes;
  std::set<std::string> namePrefixSet;
  std::set<std::string> addressSet;
  std::string connectionType;
};

// Builds the record from an answer (null: an empty answer). Devices are
// filtered and sorted by address; with `anonymizer` the finished record is
// anonymized through it. AccountEmail is left empty for the caller.
OutputOverview ConvertToStatusOutputOverview(const veltrana::agent::v1::InfoResponse* resp, Anonymizer* anonymizer,
                                             const Filters& filters, std::string_view profileName);

// Inner steps, exposed for the diagnostics archive and for tests.
std::vector<SystemEventOutput> MapEvents(const std::vector<const veltrana::agent::v1::AgentEvent*>& events);
void SortPeersByIP(std::vector<PeerStateDetailOutput>& peers);
void AnonymizeOverview(Anonymizer& a, OutputOverview& o);

// Compact JSON without a final line break ("json marshal failed" on error).
Result<std::string> ParseToJSON(const OutputOverview& o);
// A YAML document, four-space block style ("yaml marshal failed" on error).
Result<std::string> ParseToYAML(const OutputOverview& o);

// The text forms. `now` is the reference of the "ago" texts.
std::string ParseGeneralSummary(const OutputOverview& o, bool showAddresses, bool showRelays, bool showNameservers);
std::string ParseToFullDetailSummary(const OutputOverview& o, Time now = Time::Now());

// Small text helpers of the detail form.
std::string TimeAgo(const Time& t, const Time& now);
std::string ToIEC(int64_t bytes);

}  // namespace vl::statusview
