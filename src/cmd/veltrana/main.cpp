// The veltrana executable: the command line and, with `agent serve`, the
// background service.
#include "agent/cli/cli.h"

int main(int argc, char** argv) { return vl::cli::Execute(argc, argv, vl::cli::Deps{}); }
