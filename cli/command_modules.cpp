// The entries of the command modules spkdrv-play.so, spkdrv-live.so and spkdrv-roll.so
// (cli/modules.h); each module is built with its own one.
#include "cli/commands.h"

#if defined(SPKDRV_PLAY_MODULE)
extern "C" void spkdrv_add_play_command(CLI::App* app) { spkdrv::cli::add_play_command(*app); }
#elif defined(SPKDRV_LIVE_MODULE)
extern "C" void spkdrv_add_live_command(CLI::App* app) { spkdrv::cli::add_live_command(*app); }
#elif defined(SPKDRV_ROLL_MODULE)
extern "C" void spkdrv_add_roll_command(CLI::App* app) { spkdrv::cli::add_roll_command(*app); }
#endif
