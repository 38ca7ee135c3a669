// The plain runner end to end with a real process, and the unit file's
// quoting.
#include "os/service/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vl::service {
namespace {

TEST(PlainRunner, InstallStartRestartStopRemove) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-svc-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  auto m = NewPlain(dir + "/services");
  Config c{"Test", "Veltrana", "test service", "/bin/sleep", {"1000"}, {{"A", "1"}}, true};

  auto missing = m->Query("Test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotInstalled));
  EXPECT_EQ(missing.error().Message(), "the service is not installed");

  ASSERT_TRUE(m->Install(c));
  auto again = m->Install(c);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "service Test already exists");
  EXPECT_EQ(m->Query("Test").value(), Status::Stopped);
  EXPECT_NE(m->BootNote(c).find("/bin/sleep 1000"), std::string::npos);

  auto pidOf = [&] {
    std::ifstream f(dir + "/services/Test.pid");
    long pid = 0;
    f >> pid;
    return pid;
  };
  ASSERT_TRUE(m->Start("Test"));
  EXPECT_EQ(m->Query("Test").value(), Status::Running);
  const long first = pidOf();
  ASSERT_TRUE(m->Restart("Test"));
  EXPECT_EQ(m->Query("Test").value(), Status::Running);
  EXPECT_NE(pidOf(), first);
  const long second = pidOf();
  ASSERT_TRUE(m->Stop("Test"));
  EXPECT_EQ(m->Query("Test").value(), Status::Stopped);
  EXPECT_NE(kill(static_cast<pid_t>(second), 0), 0) << "the process is gone";

  ASSERT_TRUE(m->Start("Test"));
  const long third = pidOf();
  ASSERT_TRUE(m->Uninstall("Test"));  // stops it too
  EXPECT_NE(kill(static_cast<pid_t>(third), 0), 0);
  EXPECT_TRUE(Is(m->Start("Test").error(), ErrNotInstalled));
  EXPECT_FALSE(m->Exists("Test").value());
  std::filesystem::remove_all(dir);
}

TEST(UnitFile, QuotesWhatSystemdWouldReadOtherwise) {
  Config c{"Test", "Veltrana", "runs it", "/opt/v l/veltrana", {"--log-file", "/var/log/a%b.log", "x$y", "q\"z"},
           {{"K", "two words"}, {"P", "50%"}}, true};
  EXPECT_EQ(UnitFile(c),
            "[Unit]\nDescription=Veltrana: runs it\nWants=network-online.target\nAfter=network-online.target\n"
            "StartLimitIntervalSec=10\n\n[Service]\nType=simple\n"
            "ExecStart=\"/opt/v l/veltrana\" --log-file /var/log/a%%b.log x$$y \"q\\\"z\"\n"
            "Environment=\"K=two words\"\nEnvironment=P=50%%\nRestart=on-failure\nRestartSec=1\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(UnitName("Test"), "test.service");
}

}  // namespace
}  // namespace vl::service
