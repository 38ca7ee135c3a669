// Linked into the tests that make TLS connections with gRPC in their own
// process. The last of gRPC's objects may go on one of gRPC's own threads,
// which then ends the library on a detached thread while the process exits.
// A thread that made a TLS handshake and ends after OpenSSL's exit handler has
// run leaves its error state behind, and the leak checker reports it. Holding
// a reference to the library for the whole run ends it here, on the main
// thread and before the process exits.
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vl::testing {
namespace {

class GrpcLibraryEndsBeforeExit : public ::testing::Environment {
 public:
  void SetUp() override { grpc_init(); }
  void TearDown() override {
    grpc_shutdown();
    // When an object of a test still lives, the library stays; give up then.
    for (int i = 0; i < 1000 && grpc_is_initialized(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new GrpcLibraryEndsBeforeExit);

}  // namespace
}  // namespace vl::testing
