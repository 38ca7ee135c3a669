// Names of generated enum values for logs and texts. The generated
// `X_Name()` answers "" for a number the enum does not name; the schemas'
// readers show such a number in decimal instead.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace vl::pbenum {

// The value's name as the schema writes it ("LOGOUT_OUTCOME_REFUSED"), or
// its number in decimal ("42") when the enum does not name it.
template <typename E>
std::string Name(E value) {
  const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(static_cast<int>(value));
  return v != nullptr ? v->name() : std::to_string(static_cast<int>(value));
}

}  // namespace vl::pbenum
