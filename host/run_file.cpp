/*
 * Takes a script text through parsing, checking and running, and stops at the first error with its
 * line number and status 2, before any command has run.
 */
#include "host/run_file.h"

#include <ostream>

#include "host/script.h"

namespace spkdrv::host {

int run_script(const std::string& text, const std::filesystem::path& dir, const BackendFactory& make_backend,
               std::ostream& out, std::ostream& err, const script::Limits& limits) {
  script::Parsed parsed = script::parse(text);
  Session session(make_backend);
  std::optional<script::Error> error = parsed.error;
  // Runs only after a clean parse, against the memory of the session made above.
  if (!error) error = script::prepare(parsed.script, dir, session.env().memory, limits);
  if (error) {
    err << "error " << error->line << ": " << error->message << "\n";
    return 2;
  }
  script::Runner runner(session, out, err, limits);
  runner.run(parsed.script);
  return 0;
}

}  // namespace spkdrv::host
