#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "os/netlink/netlink.h"

namespace vl::netlink {

namespace {
Error notFound(std::string_view what) {
  return Error::Wrapping(fmt::format("link {}: {}", what, ErrLinkNotFound.Message()), ErrLinkNotFound);
}
}  // namespace

int FakeLinks::AddLink(const std::string& name, int mtu) {
  std::lock_guard l(mu_);
  links_.push_back({Link{next_, name, mtu, false}, {}});
  return next_++;
}

void FakeLinks::RemoveLink(const std::string& name) {
  std::lock_guard l(mu_);
  std::erase_if(links_, [&](const Entry& e) { return e.link.Name == name; });
}

void FakeLinks::FailWith(std::optional<Error> err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

void FakeLinks::FailSetDownWith(std::optional<Error> err) {
  std::lock_guard l(mu_);
  failDown_ = std::move(err);
}

Result<FakeLinks::Entry*> FakeLinks::find(int index) {
  if (fail_) return Fail(*fail_);
  for (auto& e : links_) {
    if (e.link.Index == index) return &e;
  }
  return Fail(Error::FromErrno(ENODEV, "fake netlink"));
}

Result<Link> FakeLinks::LinkByName(std::string_view name) {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  for (auto& e : links_) {
    if (e.link.Name == name) return e.link;
  }
  return Fail(notFound(name));
}

Result<void> FakeLinks::SetMTU(int index, int mtu) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->link.MTU = mtu;
  return {};
}

Result<void> FakeLinks::SetUp(int index) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->link.Up = true;
  return {};
}

Result<void> FakeLinks::SetDown(int index) {
  std::lock_guard l(mu_);
  if (failDown_) return Fail(*failDown_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->link.Up = false;
  return {};
}

Result<void> FakeLinks::ReplaceAddresses(int index, const Prefix& addr) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  (*e)->addrs = {addr};
  return {};
}

Result<std::vector<Prefix>> FakeLinks::Addresses(int index) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  return (*e)->addrs;
}

Result<void> FakeLinks::DeleteLink(int index) {
  std::lock_guard l(mu_);
  auto e = find(index);
  if (!e) return Fail(e.error());
  std::erase_if(links_, [&](const Entry& x) { return x.link.Index == index; });
  return {};
}

Result<Link> FakeLinks::LinkByIndex(int index) {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  for (auto& e : links_) {
    if (e.link.Index == index) return e.link;
  }
  return Fail(notFound(fmt::format("index {}", index)));
}

void FakeLinks::AddRoute(Route r) {
  std::lock_guard l(mu_);
  routes_.push_back(std::move(r));
}

Result<std::vector<Route>> FakeLinks::Routes() {
  std::lock_guard l(mu_);
  if (fail_) return Fail(*fail_);
  return routes_;
}

}  // namespace vl::netlink
