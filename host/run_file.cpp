/*
 * Checks a whole script before running any of it, and stops at the first error. The backend is
 * made before `prepare`, because blocks that its constructor lends must already be in the
 * environment when the script's addresses are planned.
 */
#include "host/run_file.h"

#include <ostream>

#include "host/script.h"

namespace spkdrv::host {

int run_script(const std::string& text, const std::filesystem::path& dir, const BackendFactory& make_backend,
               std::ostream& out, std::ostream& err, const script::Limits& limits) {
  script::Parsed parsed = script::parse(text);
  HostEnvironment env;
  std::unique_ptr<DriverBackend> backend = make_backend(env);
  std::optional<script::Error> error = parsed.error;
  if (!error) error = script::prepare(parsed.script, dir, env.memory, limits);
  if (error) {
    err << "error " << error->line << ": " << error->message << "\n";
    return 2;
  }
  script::Runner runner(env, *backend, out, err, limits);
  runner.run(parsed.script);
  return 0;
}

}  // namespace spkdrv::host
