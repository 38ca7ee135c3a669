/*
 * Checks which calls an attached listener gets from the store, and in which order. Two of the
 * tests name run markers and link marks by short strings, apply them, run the manual executor
 * until it is idle and compare the recorded calls. Address and phase calls happen inside the store
 * call that causes them, but peer counts are posted, so they show only once the executor runs.
 */
#include <gtest/gtest.h>

#include "agent/peerstatus/listener_hub.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/peerstatus/testing/fakes.h"

namespace vl::peerstatus {
namespace {

using testing::RecordingListener;
using Calls = std::vector<std::string>;

// A run marker or link mark by name; "" does nothing.
void doStep(Status& st, const std::string& s) {
  // A name outside this list does nothing, just like "", so a typo shows only through the calls it
  // fails to cause.
  if (s == "start") st.ClientStart();
  if (s == "stop") st.ClientStop();
  if (s == "teardown") st.ClientTeardown();
  if (s == "ctl+") st.MarkManagementConnected();
  if (s == "ctl-") st.MarkManagementDisconnected(std::nullopt);
  if (s == "sig+") st.MarkSignalConnected();
  if (s == "sig-") st.MarkSignalDisconnected(std::nullopt);
}

class ListenerTest : public ::testing::Test {
 protected:
  // Runs one step; returns the callbacks it caused.
  Calls step(const std::string& s) {
    doStep(st, s);
    exec.RunUntilIdle();
    // Take() hands over what was recorded since the previous Take(), including calls caused by
    // direct use of the store. That is why step("") serves to collect those.
    return listener->Take();
  }

  FakeClock clock;
  ManualExecutor exec;
  Status st{"", Deps{&clock, &exec}};
  // Not attached by the fixture; a test decides when the store gets to know it.
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

TEST_F(ListenerTest, PhaseFollowsLinksAndRunMarkers) {
  struct Step {
    std::string what;
    Calls want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // An empty list means the phase came out equal to the one announced: ctl+ after start is still
  // connecting. Run markers skip that check, so stop says "disconnected" again after sig- already
  // did.
  const std::vector<Case> cases = {
      {"one run of the connect loop",
       {{"start", {"connecting"}},
        {"ctl+", {}},
        {"sig+", {"connected"}},
        {"teardown", {"disconnecting"}},
        {"ctl-", {}},  // one link still up: stays disconnecting
        {"sig-", {"disconnected"}},
        {"stop", {"disconnected"}}}},
      {"a run marker repeats its phase", {{"start", {"connecting"}}, {"start", {"connecting"}}}},
      {"one link up without a run is connecting",
       {{"ctl+", {"connecting"}}, {"ctl+", {}}, {"ctl-", {"disconnected"}}, {"ctl-", {}}}},
      {"disconnecting stays while a link comes up",
       {{"teardown", {"disconnecting"}}, {"sig+", {}}, {"ctl+", {"connected"}}, {"ctl-", {"connecting"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh store.
    FakeClock caseClock;
    ManualExecutor caseExec;
    Status s{"", Deps{&caseClock, &caseExec}};
    auto l = std::make_shared<RecordingListener>();
    s.SetConnectionListener(l);
    caseExec.RunUntilIdle();
    // Attaching replays the current state. "address  " ends in two spaces because both the name
    // and the IP are empty. Taking these calls here keeps them out of the first step's list.
    EXPECT_EQ(l->Take(), (Calls{"address  ", "disconnected", "peers 0"}));
    // Within this loop `st` is the step and hides the fixture's store; the store under test is
    // `s`.
    for (const Step& st : c.steps) {
      SCOPED_TRACE(st.what);
      doStep(s, st.what);
      caseExec.RunUntilIdle();
      EXPECT_EQ(l->Take(), st.want);
    }
  }
}

TEST_F(ListenerTest, AttachLateDeliversTheCurrentStateAndDetachStopsNotices) {
  // Nobody is attached yet, so the phase, the address and the count are recorded without being
  // delivered.
  step("start");
  step("ctl+");
  step("sig+");
  st.UpdateLocalPeerState(LocalPeerState{"100.64.0.1", "key", false, "me.example", {}});
  ASSERT_TRUE(st.AddPeer("p1", "", "100.64.0.2").has_value());
  ASSERT_TRUE(st.AddPeer("p2", "", "100.64.0.3").has_value());
  st.FinishPeerListModifications();
  exec.RunUntilIdle();

  st.SetConnectionListener(listener);
  EXPECT_EQ(step(""), (Calls{"address me.example 100.64.0.1", "connected", "peers 2"}));

  // Peer counts and addresses reach the listener as they change.
  ASSERT_TRUE(st.RemovePeer("p2").has_value());
  st.FinishPeerListModifications();
  st.CleanLocalPeerState();
  // The list was finished before the local peer was cleaned, yet its count comes last: it waits as
  // a posted task until step() runs the executor, while the address call is made at once.
  EXPECT_EQ(step(""), (Calls{"address  ", "peers 1"}));

  st.RemoveConnectionListener();
  EXPECT_EQ(step("teardown"), Calls{});
  st.UpdateLocalPeerState(LocalPeerState{"100.64.0.9", "key", false, "new.example", {}});
  st.SetConnectionListener(listener);
  // The teardown and the new address reached nobody when they happened; the next attach delivers
  // them.
  EXPECT_EQ(step(""), (Calls{"address new.example 100.64.0.9", "disconnecting", "peers 1"}));
}

TEST(ListenerHub, PhaseOutsideTheKnownOnesCallsNothing) {
  RecordingListener l;
  for (int phase : {-1, 4, 7}) detail::DeliverPhase(l, phase);
  EXPECT_TRUE(l.Take().empty());
  // 3 is kDisconnecting. The call also shows that the recorder works, so the empty result above
  // means something.
  detail::DeliverPhase(l, 3);
  EXPECT_EQ(l.Take(), Calls{"disconnecting"});
}

// The store calls its listener with its lock released, so a listener may
// read the store from its callbacks.
TEST_F(ListenerTest, CallbacksMayReadTheStore) {
  // The store's lock is a plain mutex. A callback made while it is held would block in these
  // getters, so a mistake there shows as a hang and not as a failed comparison.
  struct Reader final : Listener {
    explicit Reader(Status& s) : st(s) {}
    void OnAddressChanged(const std::string&, const std::string&) override { seen.push_back(st.GetLocalPeerState().IP); }
    void OnConnected() override { seen.push_back(st.GetSignalState().Connected ? "up" : "down"); }
    void OnConnecting() override { seen.push_back(st.GetManagementState().Connected ? "ctl" : "none"); }
    void OnDisconnected() override {}
    void OnDisconnecting() override {}
    void OnPeersListChanged(int) override {}
    Status& st;
    std::vector<std::string> seen;
  };
  auto reader = std::make_shared<Reader>(st);
  st.SetConnectionListener(reader);
  exec.RunUntilIdle();
  // Drops the address entry that attaching itself produced.
  reader->seen.clear();
  st.UpdateLocalPeerState(LocalPeerState{"100.64.0.9", "key", false, "me.example", {}});
  st.MarkManagementConnected();
  st.MarkSignalConnected();
  exec.RunUntilIdle();
  // Each callback already sees the change that caused it: the control link reads as up inside
  // OnConnecting, the rendezvous link inside OnConnected.
  EXPECT_EQ(reader->seen, (std::vector<std::string>{"100.64.0.9", "ctl", "up"}));
  st.RemoveConnectionListener();
}

}  // namespace
}  // namespace vl::peerstatus
