// The flow event logger: the producers' ring, the drain task that
// completes events on the logger's strand, and the bounded in-memory store.

#include <cstring>

#include "agent/flowlog/flowlog.h"
#include "platform/core/rand.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"

namespace vl::flowlog {

namespace {

constexpr uint16_t kDNSPort = 53;
constexpr uint16_t kMDNSPort = 5353;

}  // namespace

std::vector<IPAddr> ReservedOverlayAddrs(const std::optional<Prefix>& overlay) {
  std::vector<IPAddr> out;
  if (!overlay) return out;
  out.push_back(overlay->Masked().Addr());
  for (int64_t n : {0, 1}) {
    if (auto ip = directnet::GetLastIPFromNetwork(*overlay, n)) out.push_back(*ip);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Memory

size_t Memory::UUIDHash::operator()(const UUID& u) const {
  // Event ids are random: their first bytes hash well enough.
  size_t h = 0;
  std::memcpy(&h, u.data(), sizeof(h));
  return h;
}

Memory::Memory(size_t capacity) : capacity_(capacity) {}

void Memory::Close() {
  std::lock_guard l(mu_);
  events_.clear();
  order_.clear();
}

void Memory::DeleteEvents(std::span<const UUID> ids) {
  std::lock_guard l(mu_);
  for (const UUID& id : ids) {
    auto it = events_.find(id);
    if (it == events_.end()) continue;
    order_.erase(it->second.order);
    events_.erase(it);
  }
}

std::vector<std::shared_ptr<const Event>> Memory::GetEvents() {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<const Event>> out;
  out.reserve(events_.size());
  for (const auto& [id, e] : events_) out.push_back(e.event);
  return out;
}

void Memory::StoreEvent(std::shared_ptr<const Event> event) {
  std::lock_guard l(mu_);
  if (auto it = events_.find(event->ID); it != events_.end()) {
    it->second.event = std::move(event);
    return;
  }
  if (capacity_ == 0) {
    ++dropped_;
    return;
  }
  while (events_.size() >= capacity_) {
    events_.erase(order_.front());
    order_.pop_front();
    ++dropped_;
  }
  const UUID id = event->ID;
  order_.push_back(id);
  events_.emplace(id, Entry{std::move(event), std::prev(order_.end())});
}

size_t Memory::Size() const {
  std::lock_guard l(mu_);
  return events_.size();
}

uint64_t Memory::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

// ---------------------------------------------------------------------------
// EventQueue: a bounded ring with a sequence number per slot. A slot whose
// sequence equals the push position is free for that push; push position + 1
// means it holds a record for the consumer; the consumer hands the slot to
// the push one lap later by adding the capacity.

namespace detail {

EventQueue::EventQueue() {
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

bool EventQueue::TryPush(const EventFields& fields, uint32_t epoch, bool& schedule) {
  schedule = false;
  uint64_t pos = enqueue_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    slot = &slots_[pos % slots_.size()];
    const uint64_t seq = slot->seq.load(std::memory_order_acquire);
    const int64_t diff = static_cast<int64_t>(seq - pos);
    if (diff == 0) {
      if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueue_.load(std::memory_order_relaxed);
    }
  }
  slot->fields = fields;
  slot->epoch = epoch;
  // Sequentially consistent with the consumer's giving up of the pending
  // mark (Idle), so either the consumer sees the record or this push sees
  // the mark free and takes it.
  slot->seq.store(pos + 1, std::memory_order_seq_cst);
  schedule = !pending_.load(std::memory_order_seq_cst) && !pending_.exchange(true, std::memory_order_seq_cst);
  return true;
}

bool EventQueue::ready() const {
  const uint64_t pos = dequeue_.load(std::memory_order_relaxed);
  const Slot& slot = slots_[pos % slots_.size()];
  return slot.seq.load(std::memory_order_seq_cst) == pos + 1;
}

bool EventQueue::TryPop(EventFields& out, uint32_t& epoch) {
  const uint64_t pos = dequeue_.load(std::memory_order_relaxed);
  Slot& slot = slots_[pos % slots_.size()];
  if (slot.seq.load(std::memory_order_acquire) != pos + 1) return false;
  out = slot.fields;
  epoch = slot.epoch;
  slot.seq.store(pos + slots_.size(), std::memory_order_release);
  dequeue_.store(pos + 1, std::memory_order_relaxed);
  return true;
}

bool EventQueue::Idle() {
  pending_.store(false, std::memory_order_seq_cst);
  if (!ready()) return false;
  // A push published a record after the ring looked empty. If that push
  // took the mark itself, its drain is scheduled and this one ends.
  return !pending_.exchange(true, std::memory_order_seq_cst);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(std::shared_ptr<PeerRecorder> peers, std::optional<Prefix> overlay, Clock& clock, Executor& under,
               size_t storeCapacity)
    : peers_(std::move(peers)),
      overlay_(std::move(overlay)),
      overlayReserved_(ReservedOverlayAddrs(overlay_)),
      clock_(clock),
      store_(storeCapacity),
      strand_(under) {}

Logger::~Logger() {
  // A running drain uses the store and the recorder: it ends first.
  strand_.Close();
}

void Logger::StoreEvent(const EventFields& fields) {
  if (!enabled_.load(std::memory_order_acquire)) return;
  bool schedule = false;
  if (!queue_.TryPush(fields, epoch_.load(std::memory_order_relaxed), schedule)) {
    queueDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (schedule) strand_.Post([this] { drain(); });
}

void Logger::Enable() {
  std::lock_guard l(mu_);
  if (enabled_.load(std::memory_order_relaxed)) return;
  // Records of an earlier enabling still in the ring are left behind.
  epoch_.fetch_add(1, std::memory_order_relaxed);
  enabled_.store(true, std::memory_order_release);
}

void Logger::Close() {
  std::lock_guard l(mu_);
  if (enabled_.exchange(false, std::memory_order_acq_rel)) logging::Info("flowlog: event logger stopped");
  // Under mu_: a drain still completing a record of this enabling stores
  // nothing after this (see record).
  store_.Close();
}

void Logger::UpdateConfig(bool collectDNS, bool collectExitNode) {
  collectDNS_.store(collectDNS, std::memory_order_relaxed);
  collectExitNode_.store(collectExitNode, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<const Event>> Logger::GetEvents() {
  return store_.GetEvents();
}

void Logger::DeleteEvents(std::span<const UUID> ids) {
  store_.DeleteEvents(ids);
}

// On the strand. Completes at most a ring's worth of records, then lets the
// strand's other work run and goes on in a handler of its own.
void Logger::drain() {
  EventFields fields;
  uint32_t from = 0;
  for (size_t n = 0; n < kQueueCapacity; ++n) {
    if (!queue_.TryPop(fields, from)) {
      if (!queue_.Idle()) return;
      continue;
    }
    record(fields, from);
    completed_.fetch_add(1, std::memory_order_release);
  }
  // The pending mark stays taken: no push posts while this one is queued.
  strand_.Post([this] { drain(); });
}

bool Logger::toUnknownDevice(const EventFields& f) const {
  if (f.Direction != Direction::Egress || !overlay_ || !peers_) return false;
  const IPAddr dst = f.DestIP.ToIPAddr();
  if (!overlay_->Contains(dst) || f.DestIP == f.SourceIP) return false;
  for (const IPAddr& r : overlayReserved_) {
    if (r == dst) return false;
  }
  const auto answer = peers_->IsPeerAddr(dst);
  return answer.Synced && !answer.IsPeer;
}

void Logger::record(const EventFields& fields, uint32_t epoch) {
  // Left behind by an earlier enabling, or pushed as Close ran.
  if (epoch != epoch_.load(std::memory_order_relaxed) || !enabled_.load(std::memory_order_acquire)) return;
  auto e = std::make_shared<Event>();
  e->ID = CryptoRand::UUIDv4Bytes();
  e->Timestamp = clock_.WallNow();
  e->Fields = fields;
  EventFields& f = e->Fields;

  bool exitNode = false;
  auto resource = [&](const CompactIP& ip, ShortBytes& id) {
    const IPAddr addr = ip.ToIPAddr();
    if (!peers_ || (overlay_ && overlay_->Contains(addr))) return;
    const auto match = peers_->LookupRoute(addr);
    id.assign(match.ID);
    exitNode = exitNode || match.DefaultRoute;
  };
  resource(f.SourceIP, f.SourceResourceID);
  resource(f.DestIP, f.DestResourceID);

  if (toUnknownDevice(f)) {
    if (f.Type == Type::Start) f.Type = Type::Drop;
    if (f.Type == Type::End) return;
  }
  if (f.Protocol == kProtocolUDP && (f.DestPort == kDNSPort || f.DestPort == kMDNSPort) &&
      !collectDNS_.load(std::memory_order_relaxed)) {
    return;
  }
  if (exitNode && !collectExitNode_.load(std::memory_order_relaxed)) return;
  // Checked again under mu_: a Close or a new enabling may have come
  // during the lookups.
  std::lock_guard l(mu_);
  if (epoch != epoch_.load(std::memory_order_relaxed) || !enabled_.load(std::memory_order_relaxed)) return;
  store_.StoreEvent(std::move(e));
}

}  // namespace vl::flowlog
