// Private keys handed to the SSH library. Internal to the shell module.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string_view>

#include "platform/core/error.h"

namespace vl::shell::detail {

struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// Parses a PEM private key (PKCS#8 or the older per-algorithm blocks) into
// the SSH library's key. The library reads Ed25519 keys only from its own
// container, so those are re-packed into it first.
Result<SshKey> ImportPrivateKey(std::string_view pem);

// A public key in authorized-keys form ("type base64 [comment]").
Result<SshKey> ImportAuthorizedKey(std::string_view text);

// The authorized-keys form of a key's public half.
Result<std::string> AuthorizedKeyOf(ssh_key key);

}  // namespace vl::shell::detail
