/*
 * Builds the validators and help text for numeric options. Both range checks send the text through
 * parse_all(), then test the value, and return an empty string to accept or a message to refuse.
 * They capture their bounds by value, because the validators run after the functions that made
 * them have returned.
 */
#include "cli/options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "host/address_space.h"
#include "io/excerpt.h"
#include "io/input.h"

namespace spkdrv::cli {

namespace {

std::string number_text(double v) {
  // Six significant digits without trailing zeros: 0.01 prints as "0.01" and 60.0 as "60".
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// The number in all of `text`, an optional leading '+' allowed.
template <typename T>
bool parse_all(const std::string& text, T& value) {
  // from_chars takes neither a leading '+' nor spaces, so one '+' is skipped by hand. "+5" gives
  // 5, while "5x" stops before the end and fails, as do "" and "+".
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last;
}

}  // namespace

CLI::Validator number_in(double lo, double hi, const std::string& what) {
  const std::string range = "from " + number_text(lo) + " to " + number_text(hi) + (what.empty() ? "" : " " + what);
  return CLI::Validator(
      [=](std::string& v) -> std::string {
        double x = 0;
        const std::string shown = "not '" + io::excerpt(v) + "'";
        if (!parse_all(v, x)) {
          // from_chars takes "nan" and "inf"; an overflow is out of range.
          return "must be a number " + range + ", " + shown;
        }
        if (!std::isfinite(x)) return "must be a finite number " + range + ", " + shown;
        // Negative zero compares equal to zero and would pass the range test, so its sign bit is
        // tested separately.
        if (x < lo || x > hi || (x == 0 && std::signbit(x) && lo >= 0)) return "must be " + range + ", " + shown;
        return {};
      },
      number_text(lo) + "-" + number_text(hi));
}

CLI::Validator whole_number_in(std::int64_t lo, std::int64_t hi) {
  const std::string range = "from " + std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [=](std::string& v) -> std::string {
        std::int64_t x = 0;
        // A value too large for 64 bits fails in parse_all() and gets the same message as one out
        // of range.
        if (!parse_all(v, x) || x < lo || x > hi)
          return "must be a whole number " + range + ", not '" + io::excerpt(v) + "'";
        return {};
      },
      std::to_string(lo) + "-" + std::to_string(hi));
}

std::string image_option_help() {
  return "Run the i386 driver image IMAGE (at most " + io::size_text(io::kDriverImage.limit) +
         ", its relocations in the .rel file beside it) in the x86 emulator instead of the native driver; "
         "scripts/demo.sh or a full build makes build/image/spkdrv.bin";
}

void add_max_size_option(CLI::App& cmd, std::uint64_t& bytes) {
  // The bounds are in whole MiB, rounded down, so the byte count stored for an accepted value
  // cannot exceed kMaxLentBytes. Without the option `bytes` is not touched.
  constexpr auto kDefault = static_cast<std::int64_t>(io::kSong.limit / io::kMiB);
  constexpr auto kCeiling = static_cast<std::int64_t>(host::kMaxLentBytes / io::kMiB);
  cmd.add_option_function<std::int64_t>(
         io::kSong.raise_flag, [&bytes](std::int64_t mib) { bytes = static_cast<std::uint64_t>(mib) * io::kMiB; },
         "Largest song file read, in MiB (default " + std::to_string(kDefault) + ", at most " +
             std::to_string(kCeiling) + ": what the host lends)")
      ->type_name("MIB")
      ->check(whole_number_in(1, kCeiling));
}

}  // namespace spkdrv::cli
