#include "os/service/service.h"

#include <sys/stat.h>

#include <filesystem>

namespace vl::service {

Result<void> Run(const Context& ctx, Program& program) {
  if (auto r = program.Start(); !r) return r;
  ctx.Wait();
  return program.Stop();
}

namespace {

Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // A registration the caller may not look at still exists.
  if (errno == EACCES) return true;
  return Fail(Error::FromErrno(errno, "look up " + path));
}

class Systemd final : public Manager {
 public:
  explicit Systemd(std::string dir) : dir_(std::move(dir)) {}
  Result<bool> Exists(const std::string& name) override {
    for (const std::string& d : {dir_, std::string("/lib/systemd/system"), std::string("/usr/lib/systemd/system")}) {
      auto r = fileExists(d + "/" + name + ".service");
      if (!r || *r) return r;
    }
    return false;
  }
  std::string Kind() const override { return "systemd"; }

 private:
  std::string dir_;
};

class Plain final : public Manager {
 public:
  explicit Plain(std::string dir) : dir_(std::move(dir)) {}
  Result<bool> Exists(const std::string& name) override { return fileExists(dir_ + "/" + name + ".json"); }
  std::string Kind() const override { return "plain"; }

 private:
  std::string dir_;
};

}  // namespace

std::unique_ptr<Manager> NewSystemd(std::string unitDir) { return std::make_unique<Systemd>(std::move(unitDir)); }
std::unique_ptr<Manager> NewPlain(std::string regDir) { return std::make_unique<Plain>(std::move(regDir)); }

std::unique_ptr<Manager> Detect() {
  std::error_code ec;
  if (std::filesystem::is_directory("/run/systemd/system", ec)) return NewSystemd();
  return NewPlain();
}

}  // namespace vl::service
