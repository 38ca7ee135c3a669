/*
 * Stores replies under one mutex and wakes waiting tests after each; packed replies are unpacked
 * and then take the same path as messages.
 */
#include "agent/dns/chain/testing/recording_writer.h"

namespace vl::dns::chain::testing {

RecordingWriter::~RecordingWriter() {
  if (onDestroyed_) onDestroyed_();
}

Result<void> RecordingWriter::WriteMsg(const msg::Message& reply) {
  std::lock_guard l(mu_);
  replies_.push_back(reply);
  cv_.notify_all();
  return {};
}

Result<void> RecordingWriter::Write(std::span<const uint8_t> packed) {
  auto m = msg::Unpack(packed);
  // Bytes that do not unpack are not recorded; the caller gets the error instead.
  if (!m) return Fail(m.error());
  return WriteMsg(*m);
}

std::vector<msg::Message> RecordingWriter::Replies() const {
  std::lock_guard l(mu_);
  return replies_;
}

bool RecordingWriter::AwaitReplies(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return replies_.size() >= n; });
}

}  // namespace vl::dns::chain::testing
