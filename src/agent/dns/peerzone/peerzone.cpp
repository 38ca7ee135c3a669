#include "agent/dns/peerzone/peerzone.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/logging/logging.h"

// After the C++ headers: ldns's headers are C and define names of their own.
#include <ldns/ldns.h>

namespace vl::dns::peerzone {

namespace {

// One zone-file line through ldns's record parser, read back by our codec.
// Names in the data that are not fully qualified are taken relative to the
// root.
Result<msg::RR> parseLine(const std::string& line) {
  ldns_rdf* origin = ldns_dname_new_frm_str(".");
  ldns_rr* rr = nullptr;
  const ldns_status st = ldns_rr_new_frm_str(&rr, line.c_str(), 0, origin, nullptr);
  ldns_rdf_deep_free(origin);
  if (st != LDNS_STATUS_OK) return Fail(ldns_get_errorstr_by_id(st));
  uint8_t* wire = nullptr;
  size_t len = 0;
  const ldns_status wst = ldns_rr2wire(&wire, rr, LDNS_SECTION_ANSWER, &len);
  ldns_rr_free(rr);
  if (wst != LDNS_STATUS_OK) return Fail(ldns_get_errorstr_by_id(wst));
  auto parsed = msg::UnpackRecord(std::span<const uint8_t>(wire, len));
  free(wire);
  return parsed;
}

}  // namespace

size_t Resolver::KeyHash::operator()(const KeyView& k) const {
  return std::hash<std::string_view>()(k.name) ^ (size_t{k.type} << 16 | k.cls) * 0x9E3779B97F4A7C15ull;
}

chain::HandlerID Resolver::ID() const { return "local-resolver"; }

std::string Resolver::String() const {
  std::shared_lock l(mu_);
  return fmt::format("peer zone with {} records", records_.size());
}

void Resolver::Update(const std::vector<netmap::SimpleRecord>& records) {
  std::unique_lock l(mu_);
  records_.clear();
  domains_.clear();
  for (const auto& r : records) {
    if (auto ok = addLocked(r); !ok) logging::Warn("add peer zone record {}: {}", r.String(), ok.error());
  }
}

Result<void> Resolver::RegisterRecord(const netmap::SimpleRecord& record) {
  std::unique_lock l(mu_);
  return addLocked(record);
}

Result<void> Resolver::addLocked(const netmap::SimpleRecord& record) {
  // The record data's length comes from its wire form; the map's own length
  // field is not needed by our codec.
  auto rr = parseLine(record.String());
  if (!rr) return Fail(Wrap("add record", rr.error()));
  Key k{msg::ToLower(msg::Fqdn(rr->Name)), rr->Type, rr->Class};
  domains_.insert(k.name);
  records_[std::move(k)].push_back(std::move(*rr));
  return {};
}

std::vector<msg::RR> Resolver::lookupKey(const KeyView& k) {
  std::vector<msg::RR> out;
  {
    std::shared_lock l(mu_);
    auto it = records_.find(k);
    if (it == records_.end()) return out;
    out = it->second;
  }
  if (out.size() > 1) {
    // Two queries at once may both get the same first record; the stored
    // order then moves on by two.
    std::unique_lock l(mu_);
    auto it = records_.find(k);
    if (it != records_.end() && it->second.size() > 1) {
      std::rotate(it->second.begin(), it->second.begin() + 1, it->second.end());
    }
  }
  return out;
}

std::vector<msg::RR> Resolver::lookup(std::string_view name, uint16_t type, uint16_t cls) {
  auto found = lookupKey({name, type, cls});
  if (!found.empty() || type == msg::TypeCNAME) return found;
  return lookupKey({name, msg::TypeCNAME, cls});
}

void Resolver::ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& query) {
  if (query.Question.empty()) {
    logging::Debug("peer zone query without a question");
    return;
  }
  const auto& q = query.Question.front();
  // The name as the records are keyed; a copy only when it is not so already.
  std::string keyed;
  std::string_view name = q.Name;
  if (!msg::IsFqdn(name) || msg::HasUpper(name)) {
    keyed = msg::ToLower(msg::Fqdn(name));
    name = keyed;
  }
  logging::Trace("peer zone query for {} (type {}, class {})", q.Name, q.Type, q.Class);

  msg::Message reply = msg::ReplyTo(query);
  reply.Hdr.RecursionAvailable = true;
  reply.Answer = lookup(name, q.Type, q.Class);
  if (reply.Answer.empty()) {
    bool known;
    {
      std::shared_lock l(mu_);
      known = domains_.contains(name);
    }
    if (!known) reply.Hdr.Rcode = msg::RcodeNameError;
  }
  if (auto ok = w->WriteMsg(reply); !ok) logging::Warn("send peer zone reply: {}", ok.error());
}

}  // namespace vl::dns::peerzone
