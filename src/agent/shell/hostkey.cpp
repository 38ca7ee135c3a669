// The client's host-key check: only the key the network map announced for
// the peer at the remote address is accepted; there is no trust on first use.
#include <fmt/format.h>

#include "agent/shell/shell.h"
#include "agent/shell/sshkey.h"
#include "platform/core/netaddr.h"

namespace vl::shell {

Result<std::string> FingerprintSHA256(std::string_view authorizedKey) {
  auto key = detail::ImportAuthorizedKey(authorizedKey);
  if (!key) return Fail(key.error());
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key->get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0)
    return Fail("could not hash the key");
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return Fail("could not format the key's fingerprint");
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

HostKeyCheck VerifyHostKey(std::map<std::string, std::string> known) {
  return [known = std::move(known)](std::string_view hostname, std::string_view remote,
                                    std::string_view presented) -> Result<void> {
    auto ap = AddrPort::Parse(remote);
    if (!ap)
      return Fail(Error::Wrapping(fmt::format("{} for {}: parse remote address {}: {}", ErrUnknownHostKey.Message(),
                                              hostname, remote, ap.error().Message()),
                                  ErrUnknownHostKey));
    const std::string addr = ap->Addr().Unmap().String();
    auto it = known.find(addr);
    if (it == known.end())
      return Fail(Error::Wrapping(fmt::format("{} for {} ({}): no device on your network has this address and a "
                                              "known SSH key",
                                              ErrUnknownHostKey.Message(), hostname, addr),
                                  ErrUnknownHostKey));
    auto knownKey = detail::ImportAuthorizedKey(it->second);
    if (!knownKey)
      return Fail(Error::Wrapping(fmt::format("{} for {} ({}): parse known key: {}", ErrUnknownHostKey.Message(),
                                              hostname, addr, knownKey.error().Message()),
                                  ErrUnknownHostKey));
    auto presentedKey = detail::ImportAuthorizedKey(presented);
    if (presentedKey && ssh_key_cmp(presentedKey->get(), knownKey->get(), SSH_KEY_CMP_PUBLIC) == 0) return {};
    auto got = FingerprintSHA256(presented);
    auto want = FingerprintSHA256(it->second);
    return Fail(Error::Wrapping(
        fmt::format("{} for {} ({}): the server presented {} but the device's known key is {}",
                    ErrHostKeyMismatch.Message(), hostname, addr, got ? *got : std::string("an unreadable key"),
                    want ? *want : std::string("?")),
        ErrHostKeyMismatch));
  };
}

}  // namespace vl::shell
