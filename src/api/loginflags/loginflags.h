// The login flag of the browser sign-in: how the authorization URL asks the
// identity provider for a fresh login. Taken from the low 8 bits of the
// sign-in settings' `prompt_options` (an absent value reads as 0).
#pragma once

#include <cstdint>

namespace vl::loginflags {

class LoginFlag {
 public:
  constexpr LoginFlag() = default;
  constexpr explicit LoginFlag(uint8_t value) : value_(value) {}
  // Keeps the low 8 bits: 256 reads as 0, 257 as 1.
  static LoginFlag FromPromptOptions(uint32_t promptOptions);

  // 0: the URL asks for a login ("prompt" "login").
  constexpr bool IsPromptLogin() const { return value_ == 0; }
  // 1: the URL asks for a maximum age of 0 ("max_age" "0").
  constexpr bool IsMaxAge0Login() const { return value_ == 1; }
  constexpr uint8_t Value() const { return value_; }

  friend constexpr bool operator==(LoginFlag, LoginFlag) = default;

 private:
  uint8_t value_ = 0;
};

}  // namespace vl::loginflags
