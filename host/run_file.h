// One complete `spkdrv run`: read, check and run a script file on a fresh
// environment and a fresh driver from `make_backend`.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>

#include "host/backend.h"
#include "host/environment.h"
#include "host/script.h"

namespace spkdrv::host {

using BackendFactory = std::function<std::unique_ptr<DriverBackend>(HostEnvironment&)>;

// Exit status: 0 when the script ran, 2 when it could not be read or
// checked (after `error LINE: MESSAGE`, or `error: MESSAGE` for the file
// itself, on err).
int run_script_file(const std::filesystem::path& path, const BackendFactory& make_backend, std::ostream& out,
                    std::ostream& err, const script::Limits& limits = {});

}  // namespace spkdrv::host
