// spkdrv run SCRIPT: runs a host script and prints its trace.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/modules.h"
#include "cli/options.h"
#include "host/native_backend.h"
#include "host/run_file.h"
#include "io/input.h"

namespace spkdrv::cli {

namespace {
// Its defaults stand when an option is not given, and an empty image picks the native backend.
struct RunOptions {
  std::string script;
  std::string image;
  host::script::Limits limits;
};
}  // namespace

void add_run_command(CLI::App& app) {
  // Shared with the callback below, because the parser fills these fields and runs the callback
  // after this function has returned.
  auto opts = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand("run", "Run a host script against a fresh driver and print its trace");
  run->add_option("SCRIPT", opts->script, "Host script file (at most " + io::size_text(io::kScript.limit) + ")")
      ->required();
  run->add_option("--image", opts->image, image_option_help())->type_name("IMAGE");
  run->add_option("--max-calls", opts->limits.max_calls,
                  "Driver calls the script may make in all, those of callbacks included (its own lines are checked "
                  "before it runs; callbacks stop calling the driver at the limit)")
      ->capture_default_str()
      ->check(whole_number_in(1, std::int64_t{1} << 40));
  run->callback([opts] {
    // A factory, not a backend: run_script gets it and supplies the HostEnvironment that the
    // backend is built on.
    host::BackendFactory backend = [](host::HostEnvironment& env) -> std::unique_ptr<host::DriverBackend> {
      return std::make_unique<host::NativeBackend>(env);
    };
    if (!opts->image.empty()) {
      const std::string image = opts->image;
      // The image path is captured by value, so the factory does not depend on opts.
      backend = [image](host::HostEnvironment& env) -> std::unique_ptr<host::DriverBackend> {
        return load_emulated_backend(env, image);
      };
    }
    io::Input in = io::read_file(opts->script, io::kScript);
    if (!in.ok()) fail_command(opts->script + ": " + in.error, kExitBadInput);
    const std::string text(in.bytes.begin(), in.bytes.end());
    // Frees the raw bytes once text holds them, so that a large script is not kept twice while it
    // runs.
    in.bytes = {};
    // The script's directory goes along with its text; for a plain "a.txt" it is the empty path.
    const int status = host::run_script(text, std::filesystem::path(opts->script).parent_path(), backend, std::cout,
                                        std::cerr, opts->limits);
    // A failed run leaves by exception with the script's own status.
    if (status != kExitOk) throw CommandFailed(status);
  });
}

}  // namespace spkdrv::cli
