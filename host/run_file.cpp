#include "host/run_file.h"

#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "host/script.h"

namespace spkdrv::host {

int run_script_file(const std::filesystem::path& path, const BackendFactory& make_backend, std::ostream& out,
                    std::ostream& err, const script::Limits& limits) {
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  if (std::filesystem::is_directory(path, ec) || !in) {
    err << "error: cannot read script " << path.string() << "\n";
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  script::Parsed parsed = script::parse(text);
  HostEnvironment env;
  std::unique_ptr<DriverBackend> backend = make_backend(env);
  std::optional<script::Error> error = parsed.error;
  if (!error) error = script::prepare(parsed.script, path.parent_path(), env.memory, limits);
  if (error) {
    err << "error " << error->line << ": " << error->message << "\n";
    return 2;
  }
  script::Runner runner(env, *backend, out, err, limits);
  runner.run(parsed.script);
  return 0;
}

}  // namespace spkdrv::host
