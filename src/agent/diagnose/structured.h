// Anonymization of the archive's structured inputs: seeding the anonymizer
// from the live status, the network map, the NAT external addresses of the
// settings and the crash-recovery state file.
//
// Two rules recur: the address rule (a text that is one address becomes its
// replacement's text) and the prefix rule ("address/len" keeps its length,
// the address replaced without masking). Anything else stays unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/diagnose/redact/redact.h"
#include "agent/peerstatus/peerstatus.h"
#include "api/wireschema/wireschema.h"
#include "platform/core/error.h"

namespace vl::diagnose {

// Puts the status's servers, names, routes, match domains and relay URIs
// into the anonymizer's tables, so that later free text mentioning them
// bare is replaced too.
void SeedFromStatus(const peerstatus::FullStatus& status, redact::Anonymizer& a);

// Rewrites the map in place; SSH keys become "ssh-placeholder-key".
void AnonymizeNetworkMap(::veltrana::control::v1::NetworkSnapshot& map, redact::Anonymizer& a);

// "external[/internal-or-interface]" entries; a list of the same length.
std::vector<std::string> AnonymizeNATExternalIPs(const std::vector<std::string>& entries, redact::Anonymizer& a);

// State name to raw JSON value: each value that is not null must be an
// object; it is walked and replaced by its compact anonymized encoding.
// Members rewritten before a failure are left rewritten.
Result<void> AnonymizeStateFile(std::map<std::string, std::string>& states, redact::Anonymizer& a);

// The saved state file with two-space indentation and sorted members,
// anonymized when asked. Integers keep every digit.
Result<std::string> SavedStateText(std::string_view raw, bool anonymize, redact::Anonymizer& a);

}  // namespace vl::diagnose
