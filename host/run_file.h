// One complete `spkdrv run`: check and run the text of a script on a fresh
// environment and a fresh driver from `make_backend`.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "host/backend.h"
#include "host/environment.h"
#include "host/script.h"

namespace spkdrv::host {

using BackendFactory = std::function<std::unique_ptr<DriverBackend>(HostEnvironment&)>;

// `dir` is the folder that the script's relative `load` paths start from.
// Exit status: 0 when the script ran, 2 when it could not be checked (after
// `error LINE: MESSAGE` on err).
int run_script(const std::string& text, const std::filesystem::path& dir, const BackendFactory& make_backend,
               std::ostream& out, std::ostream& err, const script::Limits& limits = {});

}  // namespace spkdrv::host
