// Checks of the command line's numeric options. Every number is parsed in
// full (no trailing text), must be finite (no nan, inf, or a value that
// overflows to them) and lie in its range; a range from zero refuses
// negative zero too. A refusal reads "--OPTION: must be ..., not 'TEXT'" and
// is a usage error (exit 1).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace spkdrv::cli {

// A real number from lo to hi; `what` names the unit in the message
// ("seconds"), or is empty.
CLI::Validator number_in(double lo, double hi, const std::string& what = {});
// A whole number from lo to hi.
CLI::Validator whole_number_in(std::int64_t lo, std::int64_t hi);

// The help of --image, with the limits of the files it reads.
std::string image_option_help();

// `--max-size MIB`: the largest song file read, in MiB; sets `bytes`.
void add_max_size_option(CLI::App& cmd, std::uint64_t& bytes);

}  // namespace spkdrv::cli
