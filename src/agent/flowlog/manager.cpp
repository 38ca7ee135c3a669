// The flow manager: settings, the collector connection with its send loop
// and receipt task, and the delivery of unsent events at an organization
// switch.
#include <fmt/format.h>

#include "agent/flowlog/client.h"
#include "agent/flowlog/flowlog.h"
#include "flowlog.pb.h"
#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::flowlog {

namespace {

std::string bytesOf(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// 4 bytes for IPv4, 16 for IPv6 (an IPv4-mapped one included), none for no
// address.
std::string addrBytes(const CompactIP& ip) {
  if (ip.Is4()) return bytesOf(ip.Bytes4());
  if (ip.Is6()) return bytesOf(ip.Bytes16());
  return {};
}

bool sameConnection(const FlowConfig& a, const FlowConfig& b) {
  return a.URL == b.URL && a.TokenPayload == b.TokenPayload && a.TokenSignature == b.TokenSignature;
}

// Closing runs the direct dial's close hooks, which may block: off the
// strand. A closed client's last holder has nothing left to close.
void closeClient(BlockingPool& blocking, std::shared_ptr<GRPCClient> c) {
  auto close = [c] {
    if (auto r = c->Close(); !r) logging::Debug("flowlog: close the collector connection: {}", r.error());
  };
  if (!blocking.TryPost(close)) close();
}

// Connects to the collector `cfg` names (the name look-up blocks: on the
// blocking pool): the client, or why there is none.
std::pair<std::shared_ptr<GRPCClient>, std::optional<Error>> connectCollector(const FlowConfig& cfg) {
  auto made = GRPCClient::New(cfg.URL, cfg.TokenPayload, cfg.TokenSignature, cfg.Interval);
  if (!made) return {nullptr, made.error()};
  return {std::shared_ptr<GRPCClient>(std::move(*made)), std::nullopt};
}

}  // namespace

pb::FlowReport ToProtoEvent(const std::array<uint8_t, 32>& publicKey, const Event& e) {
  const EventFields& f = e.Fields;
  pb::FlowReport r;
  r.set_report_id(bytesOf(e.ID));
  const auto ns = e.Timestamp.time_since_epoch().count();
  r.mutable_timestamp()->set_seconds(ns / 1000000000);
  r.mutable_timestamp()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  r.set_tunnel_key(bytesOf(publicKey));
  r.set_initiated_locally(false);
  pb::FlowDetails* d = r.mutable_details();
  d->set_session_id(bytesOf(f.FlowID));
  switch (f.Type) {
    case Type::Start:
      d->set_kind(pb::FLOW_KIND_OPENED);
      break;
    case Type::End:
      d->set_kind(pb::FLOW_KIND_CLOSED);
      break;
    case Type::Drop:
      d->set_kind(pb::FLOW_KIND_DENIED);
      break;
  }
  d->set_access_rule_id(std::string(f.RuleID.view()));
  switch (f.Direction) {
    case Direction::Ingress:
      d->set_flow_direction(pb::FLOW_DIRECTION_INBOUND);
      break;
    case Direction::Egress:
      d->set_flow_direction(pb::FLOW_DIRECTION_OUTBOUND);
      break;
  }
  d->set_ip_protocol(f.Protocol);
  d->set_from_ip(addrBytes(f.SourceIP));
  d->set_to_ip(addrBytes(f.DestIP));
  if (f.Protocol == kProtocolICMP) {
    d->mutable_icmp()->set_type(f.ICMPType);
    d->mutable_icmp()->set_code(f.ICMPCode);
  } else {
    d->mutable_ports()->set_from_port(f.SourcePort);
    d->mutable_ports()->set_to_port(f.DestPort);
  }
  d->set_packets_received(f.RxPackets);
  d->set_packets_sent(f.TxPackets);
  d->set_bytes_received(f.RxBytes);
  d->set_bytes_sent(f.TxBytes);
  d->set_from_resource_id(std::string(f.SourceResourceID.view()));
  d->set_to_resource_id(std::string(f.DestResourceID.view()));
  return r;
}

// The manager's state machine; every method runs on the manager's strand
// (or in the manager's destructor once the strand is closed).
class Manager::Core {
 public:
  explicit Core(Manager& m) : m_(m) {}
  ~Core() { stopAll(); }

  // Serves `cfg` as connection `gen`: the old stream and timers end, the
  // name lookup goes to the blocking pool and posts back.
  void connect(uint64_t gen, const FlowConfig& cfg) {
    stopAll();
    gen_ = gen;
    interval_ = cfg.Interval;
    backoff_.emplace(backoff::FlowLogStream(interval_), m_.clock_);
    armSendTimer();
    auto strand = m_.strand_;
    Core* self = this;
    const bool posted = m_.blocking_.TryPost([strand, self, gen, cfg] {
      auto [client, err] = connectCollector(cfg);
      strand->Post([self, gen, client, err, url = cfg.URL] { self->connected(gen, client, err, url); });
    });
    if (!posted) connected(gen, nullptr, ErrPoolFull, cfg.URL);
  }

  // Ends what serves the current connection; nothing is served after it.
  void stopAll() {
    gen_ = 0;
    sendTimer_.Stop();
    retryTimer_.Stop();
    endStream();
    if (auto old = std::move(client_)) closeClient(m_.blocking_, std::move(old));
  }

 private:
  void connected(uint64_t gen, const std::shared_ptr<GRPCClient>& client, const std::optional<Error>& err,
                 const std::string& url) {
    if (gen != gen_) {
      // The settings changed meanwhile.
      if (client) closeClient(m_.blocking_, client);
      return;
    }
    if (err) {
      logging::Error("flowlog: reset client: create client: {}", *err);
      std::lock_guard l(m_.mu_);
      if (m_.gen_ == gen) m_.connecting_ = false;
      return;
    }
    logging::Info("flowlog: sending events to {}", url);
    client_ = client;
    openStream();
  }

  void openStream() {
    if (!client_) return;
    const uint64_t sid = ++streamID_;
    GRPCClient::StreamEvents ev;
    ev.opened = [this, sid] {
      if (sid == streamID_) open_ = true;
    };
    ev.receipt = [this](const pb::FlowReceipt& r) { receipt(r); };
    ev.written = [this, sid](bool ok) {
      if (sid == streamID_) written(ok);
    };
    ev.ended = [this, sid](const Error& err) {
      if (sid == streamID_) ended(err);
    };
    auto s = client_->Open(m_.strand_, std::move(ev));
    if (!s) {
      ended(Wrap("receive", s.error()));
      return;
    }
    stream_ = std::move(*s);
  }

  void endStream() {
    ++streamID_;
    open_ = false;
    writing_ = false;
    batch_.clear();
    if (auto s = std::move(stream_)) s->Cancel();
  }

  void ended(const Error& err) {
    stream_.reset();
    open_ = false;
    // A batch cut short ends here: no write completes after the stream.
    if (writing_ || !batch_.empty()) batchDone();
    logging::Error("flowlog: ack stream failed: {}", err);
    auto wait = backoff_ ? backoff_->NextWait() : std::nullopt;
    if (!wait) {
      logging::Error("flowlog: ack stream ended: receive failed permanently: {}", err);
      return;
    }
    const uint64_t gen = gen_;
    retryTimer_ = m_.clock_.PostAfter(*wait, *m_.strand_, [this, gen] {
      if (gen == gen_) openStream();
    });
  }

  void receipt(const pb::FlowReceipt& receipt) {
    const std::string& id = receipt.report_id();
    if (id.size() != 16) {
      logging::Warn("flowlog: ack has a bad event id: {}", Quote(id));
      return;
    }
    UUID uuid{};
    std::copy(id.begin(), id.end(), uuid.begin());
    logging::Trace("flowlog: event {} acked", CryptoRand::UUIDText(uuid));
    m_.logger_->DeleteEvents(std::span<const UUID>(&uuid, 1));
  }

  void armSendTimer() {
    const uint64_t gen = gen_;
    sendTimer_ = m_.clock_.PostAfter(interval_, *m_.strand_, [this, gen] {
      if (gen == gen_) tick();
    });
  }

  // An interval after the last batch ended: every stored event goes to the
  // collector, one write at a time; the timer is armed again once the batch
  // is done (a slow collector delays the next one, as it did the last).
  void tick() {
    if (!client_) return armSendTimer();
    auto events = m_.logger_->GetEvents();
    if (events.empty()) return armSendTimer();
    if (!open_) {
      logging::Warn("flowlog: {} events wait for the collector: stream not initialized", events.size());
      return armSendTimer();
    }
    batch_ = std::move(events);
    next_ = 0;
    sendNext();
  }

  void batchDone() {
    batch_.clear();
    writing_ = false;
    armSendTimer();
  }

  void sendNext() {
    if (next_ >= batch_.size()) return batchDone();
    if (!stream_ || !stream_->Write(ToProtoEvent(m_.publicKey_, *batch_[next_]))) {
      writeFailed();
      return;
    }
    writing_ = true;
  }

  void written(bool ok) {
    writing_ = false;
    if (!ok) {
      writeFailed();
      return;
    }
    logging::Trace("flowlog: event {} sent", CryptoRand::UUIDText(batch_[next_]->ID));
    ++next_;
    sendNext();
  }

  void writeFailed() {
    logging::Warn("flowlog: {} events wait for the collector: send flow event: the stream is closed",
                  batch_.size() - next_);
    batchDone();
  }

  Manager& m_;
  uint64_t gen_ = 0;  // the connection served (the manager counts from 1); 0: none
  Duration interval_{0};
  std::optional<ExponentialBackoff> backoff_;
  std::shared_ptr<GRPCClient> client_;
  std::shared_ptr<GRPCClient::Stream> stream_;
  uint64_t streamID_ = 0;  // events of older streams are ignored
  bool open_ = false;      // the current stream passed its header check
  Timer sendTimer_;
  Timer retryTimer_;
  std::vector<std::shared_ptr<const Event>> batch_;
  size_t next_ = 0;
  bool writing_ = false;
};

// The delivery Close starts: the stored events on a connection of their
// own, until the deadline. The name lookup runs on the blocking pool; the
// lookup's result, the deadline and the delivery's end are each posted to
// the send's strand, where the first of them to end it does. It holds what
// it uses, so it goes on when the manager goes first.
class Manager::FinalSend : public std::enable_shared_from_this<FinalSend> {
 public:
  FinalSend(std::shared_ptr<Logger> logger, std::vector<pb::FlowReport> reports, Clock& clock, Duration left,
            Executor& under, BlockingPool& blocking, std::function<void()> done)
      : logger_(std::move(logger)),
        reports_(std::move(reports)),
        count_(reports_.size()),
        blocking_(blocking),
        strand_(std::make_shared<Strand>(under)),
        scoped_(Context::WithTimeout(Context::Background(), clock, left)),
        done_(std::move(done)) {}

  void Start(const FlowConfig& cfg) {
    strand_->Post([self = shared_from_this(), cfg] { self->lookUp(cfg); });
  }

 private:
  void lookUp(const FlowConfig& cfg) {
    auto self = shared_from_this();
    deadline_ = scoped_.ctx.OnDone([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->strand_->Post([s] { s->timedOut(); });
    });
    const bool posted = blocking_.TryPost([self, cfg] {
      // Runs on to its end even when the deadline passes first.
      auto [client, err] = connectCollector(cfg);
      self->strand_->Post([self, client, err] { self->looked(client, err); });
    });
    if (!posted) looked(nullptr, ErrPoolFull);
  }

  void looked(const std::shared_ptr<GRPCClient>& client, const std::optional<Error>& err) {
    if (over_) {
      if (client) closeClient(blocking_, client);
      return;
    }
    if (err) {
      logging::Warn("flowlog: {} unsent events discarded at the organization switch: {}", count_, *err);
      return finish();
    }
    client_ = client;
    auto self = shared_from_this();
    // The delivery ends with the context: its end comes here, deadline or not.
    client_->Deliver(scoped_.ctx, std::move(reports_), [self](GRPCClient::DeliverResult r) {
      self->strand_->Post([self, r = std::move(r)] { self->delivered(r); });
    });
  }

  // Before the lookup ends; once the delivery runs, it ends with the context.
  void timedOut() {
    if (over_ || client_) return;
    logging::Warn("flowlog: {} unsent events discarded at the organization switch: {}", count_,
                  scoped_.ctx.Err().value_or(ErrCanceled));
    finish();
  }

  void delivered(const GRPCClient::DeliverResult& res) {
    if (res.err) {
      logging::Warn("flowlog: {} of {} unsent events delivered at the organization switch, the rest discarded: {}",
                    res.acked, count_, *res.err);
    } else {
      logging::Info("flowlog: {} unsent events delivered at the organization switch", res.acked);
    }
    finish();
  }

  void finish() {
    over_ = true;
    deadline_.Release();
    scoped_.cancel();
    if (auto c = std::move(client_)) closeClient(blocking_, std::move(c));
    logger_->Close();
    if (auto done = std::move(done_)) done();
  }

  const std::shared_ptr<Logger> logger_;
  std::vector<pb::FlowReport> reports_;
  const size_t count_;
  BlockingPool& blocking_;
  const std::shared_ptr<Strand> strand_;
  const Context::WithCancelResult scoped_;
  std::function<void()> done_;
  // Strand only.
  DoneRegistration deadline_;
  std::shared_ptr<GRPCClient> client_;
  bool over_ = false;
};

Manager::Manager(std::optional<Prefix> overlay, std::array<uint8_t, 32> publicKey,
                 std::shared_ptr<PeerRecorder> peers, Clock& clock, Executor& under, BlockingPool& blocking)
    : publicKey_(publicKey),
      clock_(clock),
      under_(under),
      blocking_(blocking),
      logger_(std::make_shared<Logger>(std::move(peers), overlay, clock, under)),
      strand_(std::make_shared<Strand>(under)),
      core_(std::make_unique<Core>(*this)) {}

Manager::~Manager() {
  Close(nullptr);
  // No handler runs after this; the core then ends what is left.
  strand_->Close();
}

int Manager::ClientsMade() const {
  std::lock_guard l(mu_);
  return clientsMade_;
}

Result<void> Manager::Update(const std::optional<FlowConfig>& settings) {
  if (!settings) {
    logging::Debug("flowlog: empty config update ignored");
    return {};
  }
  logging::Trace("flowlog: new config url={} interval={} enabled={}", settings->URL,
                 FormatDuration(settings->Interval), settings->Enabled);
  if (settings->Enabled && settings->Interval <= Duration::zero()) {
    // A timer cannot run with such a period: keep what runs.
    return Fail(fmt::format("flow log interval must be positive, got {}", FormatDuration(settings->Interval)));
  }
  FlowConfig cfg;
  bool enable = false;
  std::optional<Error> failed;
  {
    std::lock_guard l(mu_);
    std::optional<FlowConfig> previous = cfg_;
    cfg_ = settings;
    if (previous && !previous->TokenPayload.empty() && cfg_->TokenPayload.empty()) {
      cfg_->TokenPayload = previous->TokenPayload;
      cfg_->TokenSignature = previous->TokenSignature;
    }
    cfg = *cfg_;
    const bool turned = previous && previous->Enabled != cfg.Enabled;
    if (cfg.Enabled) {
      if (turned) logging::Info("flowlog: turned on, starting");
      // Also reconnect when the last try to connect failed: the same
      // settings again must not leave flow logging on without a client.
      const bool keep = connecting_ && previous && previous->Enabled && sameConnection(*previous, cfg);
      if (!keep) {
        const uint64_t gen = ++gen_;
        if (auto target = ParseCollectorURL(cfg.URL); !target) {
          // The old connection ends as it would for a new one.
          connecting_ = false;
          failed = Wrap("reset client", Wrap("create client", target.error()));
          strand_->Post([core = core_.get()] { core->stopAll(); });
        } else {
          connecting_ = true;
          ++clientsMade_;
          strand_->Post([core = core_.get(), gen, cfg] { core->connect(gen, cfg); });
        }
      }
      enable = true;
    } else {
      if (turned) logging::Info("flowlog: turned off, stopping");
      ++gen_;
      connecting_ = false;
      strand_->Post([core = core_.get()] { core->stopAll(); });
    }
  }
  logger_->UpdateConfig(cfg.DNSCollection, cfg.ExitNodeCollection);
  if (failed) return Fail(*failed);
  if (enable) {
    logger_->Enable();
  } else {
    logger_->Close();
  }
  return {};
}

void Manager::SendUnsentOnClose(WallTime deadline) {
  std::lock_guard l(mu_);
  if (!sendBy_) sendBy_ = deadline;
}

void Manager::Close(std::function<void()> done) {
  std::optional<WallTime> by;
  std::optional<FlowConfig> cfg;
  {
    std::lock_guard l(mu_);
    by = sendBy_;
    sendBy_.reset();
    cfg = cfg_;
    ++gen_;
    connecting_ = false;
    strand_->Post([core = core_.get()] { core->stopAll(); });
  }
  const Duration left = by ? *by - clock_.WallNow() : Duration::zero();
  if (cfg && cfg->Enabled && left > Duration::zero()) {
    const auto events = logger_->GetEvents();
    if (!events.empty()) {
      std::vector<pb::FlowReport> reports;
      reports.reserve(events.size());
      for (const auto& e : events) reports.push_back(ToProtoEvent(publicKey_, *e));
      // The send closes the logger when it ends, then runs `done`.
      std::make_shared<FinalSend>(logger_, std::move(reports), clock_, left, under_, blocking_, std::move(done))
          ->Start(*cfg);
      return;
    }
  }
  logger_->Close();
  if (done) under_.Post(std::move(done));
}

}  // namespace vl::flowlog
