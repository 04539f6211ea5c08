/*
 * Finds a shared object on disk, opens it and returns one function from it. The subcommands and
 * the emulated backend both go through the same folder search, and differ in when it runs:
 * subcommands while the command line is being set up, the emulator at the first request for a
 * backend. A failure leaves as an exception whose text names the path or the folders tried.
 */
#include "cli/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "cli/commands.h"

#ifndef SPKDRV_MODULE_DIR
#define SPKDRV_MODULE_DIR ""
#endif
// The module folder from the program's own folder in an installed tree, so
// that a tree installed under any prefix (or a package) finds its modules.
#ifndef SPKDRV_MODULE_RELATIVE_DIR
#define SPKDRV_MODULE_RELATIVE_DIR ""
#endif

namespace spkdrv::cli {

namespace {

std::string program_dir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// The named symbol of a module, loaded once; throws when it cannot be had.
void* module_symbol(const std::string& module, const char* symbol) {
  std::string tried;
  const std::string beside = program_dir();
  const std::string relative = *SPKDRV_MODULE_RELATIVE_DIR != 0 ? beside + "/" + SPKDRV_MODULE_RELATIVE_DIR : "";
  for (const std::string& dir : {beside, relative, std::string(SPKDRV_MODULE_DIR)}) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + module;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      // A file that exists but will not load ends the search with the loader's own reason; only an
      // absent one lets the next folder be tried.
      if (::access(path.c_str(), F_OK) == 0) throw std::runtime_error(path + ": " + (why ? why : "cannot be loaded"));
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    void* sym = ::dlsym(handle, symbol);
    if (sym == nullptr) throw std::runtime_error(path + ": no " + symbol);
    // The handle is never closed, so the returned pointer stays valid until the process ends.
    return sym;
  }
  throw std::runtime_error("the module " + module + " is not installed (looked for " + tried + ")");
}

}  // namespace

std::unique_ptr<host::DriverBackend> load_emulated_backend(host::HostEnvironment& env, const std::string& image) {
  using Make = host::DriverBackend* (*)(host::HostEnvironment*, const std::string*);
  // Set by the first call that succeeds; after a throw the next call searches again. BackendError
  // lets open_music blame --image.
  static const auto make = [] {
    try {
      return reinterpret_cast<Make>(module_symbol("spkdrv-emulator.so", "spkdrv_make_emulated_backend"));
    } catch (const std::runtime_error& e) {
      throw host::BackendError(e.what());
    }
  }();
  return std::unique_ptr<host::DriverBackend>(make(&env, &image));
}

const ModuleCommand kPlayCommand{"play", kPlayDescription, "spkdrv-play.so", "spkdrv_add_play_command"};
const ModuleCommand kRollCommand{"roll", kRollDescription, "spkdrv-roll.so", "spkdrv_add_roll_command"};
const ModuleCommand kLiveCommand{"live", kLiveDescription, "spkdrv-live.so", "spkdrv_add_live_command"};

void add_module_subcommand(CLI::App& app, const ModuleCommand& command, bool load) {
  if (!load) {
    app.add_subcommand(command.name, command.description)->allow_extras();
    return;
  }
  using Add = void (*)(CLI::App*);
  const auto add = reinterpret_cast<Add>(module_symbol(command.module, command.entry));
  add(&app);
}

}  // namespace spkdrv::cli
