/*
 * Checks that Name gives the schema's name for known enum values, nested enums included, and the
 * decimal number otherwise.
 */
#include "api/pbenum/pbenum.h"

#include <gtest/gtest.h>

#include "agent.pb.h"
#include "rendezvous.pb.h"

namespace vl::pbenum {
namespace {

namespace agent = veltrana::agent::v1;
namespace rdv = veltrana::rendezvous::v1;

TEST(EnumNameTest, NamedValuesAndUnnamedNumbers) {
  EXPECT_EQ(Name(agent::LOGOUT_OUTCOME_REFUSED), "LOGOUT_OUTCOME_REFUSED");
  EXPECT_EQ(Name(static_cast<agent::LogoutOutcome>(42)), "42");
  EXPECT_EQ(Name(agent::AgentEvent::LEVEL_WARNING), "LEVEL_WARNING");
  EXPECT_EQ(Name(agent::AgentEvent::AREA_SYSTEM), "AREA_SYSTEM");
  EXPECT_EQ(Name(rdv::Negotiation::KIND_ENTER_IDLE), "KIND_ENTER_IDLE");
  // The cast makes a number that Kind does not name; below, a negative one keeps its sign.
  EXPECT_EQ(Name(static_cast<rdv::Negotiation::Kind>(3)), "3");
  EXPECT_EQ(Name(static_cast<agent::Verbosity>(-1)), "-1");
}

}  // namespace
}  // namespace vl::pbenum
