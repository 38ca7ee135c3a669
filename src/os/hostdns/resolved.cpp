/*
 * Talks to systemd-resolved through sd-bus. Every public call opens a connection, builds one or
 * more method calls on resolved's manager object, sends them and waits for each reply; the owning
 * pointers release messages and connection on every way out. sd-bus reports failure as a negative
 * errno value, which is carried along in `r` while a message is built and turned into an Error at
 * the end.
 */
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <memory>

#include "os/hostdns/hostdns.h"

namespace vl::hostdns {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

struct BusDeleter {
  // Sends what is still queued before closing, then drops the reference.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd-bus returns -errno, so the sign is turned: -ENOENT becomes ENOENT.
Error busError(int r, std::string_view op) { return Error::FromErrno(-r, op); }

// sd_bus_open_system makes a new connection rather than handing out a shared one, so the caller
// owns it and no other thread uses it. The time limit is given in microseconds: 10 s is 10000000.
Result<Bus> openBus() {
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_system(&raw); r < 0) return Fail(busError(r, "connect to the system bus"));
  Bus bus(raw);
  (void)sd_bus_set_method_call_timeout(bus.get(),
                                       std::chrono::microseconds(kResolvedCallLimit).count());
  return bus;
}

Result<Message> newCall(sd_bus* bus, const char* method) {
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus, &raw, kService, kPath, kManager, method); r < 0)
    return Fail(busError(r, method));
  return Message(raw);
}

// Sends the call and turns a D-Bus error reply into an Error naming the method.
Result<void> send(sd_bus* bus, sd_bus_message* m, const char* method) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The 0 selects the connection's own time limit, set in openBus. The reply carries nothing the
  // callers need and is released at once; it is null after a failure, which unref accepts.
  int r = sd_bus_call(bus, m, 0, &err, &reply);
  sd_bus_message_unref(reply);
  if (r >= 0) {
    sd_bus_error_free(&err);
    return {};
  }
  // The text is copied before the error is freed, because the message and name belong to it.
  // Without either, the errno value alone describes the failure.
  std::string text = err.message ? err.message : (err.name ? err.name : "");
  sd_bus_error_free(&err);
  if (text.empty()) return Fail(busError(r, fmt::format("resolved {}", method)));
  return Fail(Error::Wrapping(fmt::format("resolved {}: {}", method, text), Error::FromErrno(-r)));
}

// Builds the argument "ia(iay)": the link, then an array of address family and raw address bytes.
// Once a step fails the later ones are skipped, so the first error is the one reported.
Result<void> setDNS(sd_bus* bus, int ifindex, const std::vector<IPAddr>& servers) {
  auto m = newCall(bus, "SetLinkDNS");
  if (!m) return Fail(m.error());
  sd_bus_message* msg = m->get();
  int r = sd_bus_message_append(msg, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(msg, 'a', "(iay)");
  for (const auto& ip : servers) {
    if (r < 0) break;
    // Family and byte count must agree, 4 bytes for AF_INET and 16 for AF_INET6, so both are taken
    // from the same unmapped address.
    const IPAddr a = ip.Unmap();
    r = sd_bus_message_open_container(msg, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(msg, "i", a.Is4() ? AF_INET : AF_INET6);
    if (r >= 0) r = sd_bus_message_append_array(msg, 'y', a.data(), a.size());
    if (r >= 0) r = sd_bus_message_close_container(msg);
  }
  if (r >= 0) r = sd_bus_message_close_container(msg);
  if (r < 0) return Fail(busError(r, "SetLinkDNS"));
  return send(bus, msg, "SetLinkDNS");
}

Result<void> setDomains(sd_bus* bus, int ifindex, const std::vector<LinkDomain>& domains) {
  auto m = newCall(bus, "SetLinkDomains");
  if (!m) return Fail(m.error());
  sd_bus_message* msg = m->get();
  int r = sd_bus_message_append(msg, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(msg, 'a', "(sb)");
  for (const auto& d : domains) {
    if (r < 0) break;
    // D-Bus type "b" is read from the argument list as an int, hence the cast.
    r = sd_bus_message_append(msg, "(sb)", d.name.c_str(), static_cast<int>(d.routingOnly));
  }
  if (r >= 0) r = sd_bus_message_close_container(msg);
  if (r < 0) return Fail(busError(r, "SetLinkDomains"));
  return send(bus, msg, "SetLinkDomains");
}

// A null `types` means the method takes no arguments, and nothing is appended.
template <typename... Args>
Result<void> simpleCall(const char* method, const char* types, Args... args) {
  auto bus = openBus();
  if (!bus) return Fail(bus.error());
  auto m = newCall(bus->get(), method);
  if (!m) return Fail(m.error());
  if (types) {
    if (int r = sd_bus_message_append(m->get(), types, args...); r < 0) return Fail(busError(r, method));
  }
  return send(bus->get(), m->get(), method);
}

}  // namespace

bool ResolvedRunning() {
  auto bus = openBus();
  if (!bus) return false;
  // With an empty mask and no place for a result, this asks only whether the name has an owner.
  return sd_bus_get_name_creds(bus->get(), kService, 0, nullptr) >= 0;
}

// All three calls share one connection. The first failure ends the sequence and leaves the
// settings already made on the link; RevertLink drops them.
Result<void> SetLink(int ifindex, const LinkSettings& settings) {
  auto bus = openBus();
  if (!bus) return Fail(bus.error());
  if (auto r = setDNS(bus->get(), ifindex, settings.servers); !r) return r;
  if (auto r = setDomains(bus->get(), ifindex, settings.domains); !r) return r;
  auto m = newCall(bus->get(), "SetLinkDefaultRoute");
  if (!m) return Fail(m.error());
  if (int r = sd_bus_message_append(m->get(), "ib", ifindex, static_cast<int>(settings.defaultRoute)); r < 0)
    return Fail(busError(r, "SetLinkDefaultRoute"));
  return send(bus->get(), m->get(), "SetLinkDefaultRoute");
}

Result<void> RevertLink(int ifindex) { return simpleCall("RevertLink", "i", ifindex); }

Result<void> FlushCaches() { return simpleCall("FlushCaches", nullptr); }

}  // namespace vl::hostdns
