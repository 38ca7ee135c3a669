// Runs the command line in the test's own process, with its standard output
// and error caught in files.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/cli/cli.h"

namespace vl::cli::clitest {

struct Ran {
  int status = -1;
  std::string out, err;
};

// `args` without the program name; `dir` holds the two capture files.
inline Ran RunCLI(std::vector<std::string> args, const Deps& deps, const std::string& dir) {
  args.insert(args.begin(), "veltrana");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(1), savedErr = dup(2);
  const std::string outPath = dir + "/out", errPath = dir + "/err";
  FILE* o = std::fopen(outPath.c_str(), "w");
  FILE* e = std::fopen(errPath.c_str(), "w");
  dup2(fileno(o), 1);
  dup2(fileno(e), 2);
  Ran r;
  r.status = Execute(static_cast<int>(argv.size()), argv.data(), deps);
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  std::fclose(o);
  std::fclose(e);
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  r.out = read(outPath);
  r.err = read(errPath);
  return r;
}

}  // namespace vl::cli::clitest
