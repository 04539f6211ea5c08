// Fuzz target: the command line's option and file handling.
//
// Threat model: the arguments and the files they name come from a person or
// a script and are untrusted: unknown options, options without values,
// repeated or misplaced arguments, names of missing files and of folders,
// and files of any bytes. Trust boundary: the argument parser and the file
// reading of each subcommand. Whatever the input, the command must end with
// an exit status and a message (an exception that escapes the handling that
// main() does is a finding, as is any sanitizer report); it must not read
// outside its buffers or hang. `spkdrv run` is fuzzed through its script
// parser by the host-script target; here the file-reading subcommands are.
//
// Input: argument tokens, each ended by a NUL, up to an empty token; then
// the bytes of the file. A token "@" stands for the file's path, "@missing"
// for a path that does not exist, "@dir" for a folder.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "io/input.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("spkdrv_cli_fuzz_" + std::to_string(getpid()));
    fs::create_directories(d / "dir");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("spkdrv_cli_fuzz_" + std::to_string(getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// The same handling of failures as the spkdrv main().
int run_cli(std::vector<std::string> args) {
  CLI::App app{"spkdrv"};
  app.set_version_flag("--version", "spkdrv fuzz");
  app.require_subcommand(1);
  spkdrv::cli::add_info_command(app);
  std::vector<const char*> argv{"spkdrv"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    return app.exit(e, std::cout, std::cout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    return 2;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  size_t at = 0;
  while (at < size && args.size() < 16) {
    std::string token;
    while (at < size && data[at] != 0) token.push_back(static_cast<char>(data[at++]));
    ++at;  // the NUL
    if (token.empty()) break;
    args.push_back(token);
  }
  const fs::path file = work_dir() / "input.xmi";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (at < size) out.write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(size - at));
  }
  for (std::string& a : args) {
    if (a == "@") a = file.string();
    else if (a == "@missing") a = (work_dir() / "missing.xmi").string();
    else if (a == "@dir") a = (work_dir() / "dir").string();
    else if (a == "-") a = file.string();  // standard input is the fuzzer's own, which may never end
  }
  spkdrv::io::forget_inputs();  // each run reads afresh
  // Reports and messages go nowhere; only the handling is under test.
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
  const int status = run_cli(args);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  if (status < 0 || status > 2) {
    std::fprintf(stderr, "command line exit status %d\n", status);
    std::abort();
  }
  return 0;
}
