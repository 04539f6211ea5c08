// The entry of spkdrv-play.so (cli/modules.h).
#include "cli/commands.h"

extern "C" void spkdrv_add_play_command(CLI::App* app) { spkdrv::cli::add_play_command(*app); }
