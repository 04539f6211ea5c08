// spkdrv-info: the info command alone, with the exit-code convention of
// info.h, for use until the full spkdrv command line carries it.
#include "info.h"

int main(int argc, char** argv) {
  CLI::App app{"spkdrv"};
  app.require_subcommand(1);
  add_info_command(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : 1;
  }
  return 0;
}
