// The sign-in from the command line's own process against the test control
// server: a rejected device, the key renewal that asks for approval again,
// and the retry that gives up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/cli/internal.h"
#include "agent/engine/engine.h"
#include "api/refusal/refusal.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/controlserver/controlserver.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;

// Runs ForegroundLogin against a test control server that the fixture starts, with a config file
// in a temporary directory. FailNext makes a given number of coming Authenticate calls fail, and
// the counts follow the order in ForegroundLogin: the probe, the login, then the login with a
// renewed device key. The outcome is read from the returned error, the device key in the file and
// the devices the server has registered.
constexpr char kKey[] = "a2c8e62b-38f5-4553-b31e-dd66c696cebb";

// Packs the reason, domain and metadata into a serialized google.rpc.Status that travels beside
// the plain code and message. The details are what make this a rejection with a text of its own;
// PermissionDenied alone would just tell the probe that a sign-in is needed.
RpcStatus rejection() {
  google::rpc::ErrorInfo info;
  info.set_reason("DEVICE_REJECTED");
  info.set_domain(std::string(refusal::kControlServerDomain));
  (*info.mutable_metadata())["organization_name"] = "Acme";
  (*info.mutable_metadata())["rejection_reason"] = "unknown device";
  google::rpc::Status st;
  st.set_code(static_cast<int>(RpcCode::PermissionDenied));
  st.set_message("device rejected");
  st.add_details()->PackFrom(info);
  return {RpcCode::PermissionDenied, "device rejected", st.SerializeAsString()};
}

class ForegroundLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("vl-fglogin-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    setenv("VL_STATE_ROOT", dir_.c_str(), 1);
    // The server has to run before the config is written, because its address goes into
    // ManagementURL.
    ASSERT_TRUE(control_.Start().has_value());
    control_.AddEnrollmentKey(kKey);
    profiles::Config seed;
    seed.PrivateKey = profiles::GenerateKey();
    seed.ManagementURL = profiles::ParseURL("Management URL", "http://" + control_.Address()).value();
    path_ = dir_ + "/default.json";
    std::ofstream(path_) << profiles::EncodeConfig(seed);
    auto read = profiles::DefaultConfigStore().ReadConfig(path_);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    settings_ = *read;
  }
  void TearDown() override {
    control_.Stop();
    std::filesystem::remove_all(dir_);
  }
  // Reads the file on each call, so a renewal that changed only settings_ in memory would be
  // noticed.
  std::string fileKey() { return profiles::DefaultConfigStore().GetConfig(path_)->PrivateKey; }

  std::string dir_, path_;
  profiles::Config settings_;
  controlserver::ControlServer control_{[] {
    controlserver::Options o;
    o.rendezvousAddress = "127.0.0.1:9";  // named in answers, never dialled
    return o;
  }()};
};

TEST_F(ForegroundLoginTest, RejectedDeviceWithoutAskingAgainGetsTheRejectionText) {
  // Five failures are more than needed: the probe's first rejection is final here, so the valid
  // key is not even sent.
  control_.FailNext("Authenticate", rejection(), 5);
  const std::string before = fileKey();
  auto r = ForegroundLogin(Context::Background(), settings_, path_, kKey, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(FindGuidance(r.error()).has_value()) << r.error().Message();
  EXPECT_NE(r.error().Message().find("Acme"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fileKey(), before) << "no new device key";
}

TEST_F(ForegroundLoginTest, RejectedDeviceAskingAgainRenewsItsKeyAndRegisters) {
  control_.FailNext("Authenticate", rejection(), 2);  // the probe and the first login
  const std::string before = fileKey();
  // The third call carries the renewed device key and meets no more scripted failures, so it
  // registers the new key and not the old one.
  auto r = ForegroundLogin(Context::Background(), settings_, path_, kKey, true);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string after = fileKey();
  EXPECT_NE(after, before) << "a new device key makes a new approval request";
  EXPECT_EQ(settings_.PrivateKey, after);
  EXPECT_TRUE(control_.IsRegistered(engine::DevicePublicKey(after)));
  EXPECT_FALSE(control_.IsRegistered(engine::DevicePublicKey(before)));
}

TEST_F(ForegroundLoginTest, ServerUnavailableGivesUpAfterTheRetryWindow) {
  // 1000 failures outlast the retry window, so it is the passing of time that ends the loop.
  control_.FailNext("Authenticate", RpcStatus{RpcCode::Unavailable, "maintenance", ""}, 1000);
  FakeClock clock;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done)
      if (clock.AwaitPending(1, 50ms)) clock.Advance(11s);
  });
  auto r = ForegroundLogin(Context::Background(), settings_, path_, kKey, false, {&clock});
  done = true;
  mover.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("backoff cycle failed: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("maintenance"), std::string::npos);
}

TEST_F(ForegroundLoginTest, UnknownDeviceWithoutKeyNeedsTheBrowserSignIn) {
  // With no key, the probe's refusal leads to the browser sign-in. The expected text lacks the
  // prefix about starting the device-code sign-in, so the failure comes from NewOAuthFlow, before
  // a link is shown.
  auto r = ForegroundLogin(Context::Background(), settings_, path_, "", false);
  ASSERT_FALSE(r.has_value());
  // This control server offers no sign-in at an identity provider.
  EXPECT_TRUE(r.error().Message().starts_with(
      "the browser sign-in failed: the control plane offers no SSO sign-in. Enroll this device with an enrollment "
      "key instead, see https://"))
      << r.error().Message();
}

}  // namespace
}  // namespace vl::cli
