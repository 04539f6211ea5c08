// Writes step_taps.inc (to the file named, or standard output): the
// band-limited step's taps as compute_step_taps() gives them, one row of
// exact float literals a phase.
#include <cstdio>

#include "step_table.h"

int main(int argc, char** argv) {
  std::FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const auto taps = spkdrv::audio::compute_step_taps();
  std::fprintf(out, "// Made by make_step_taps (cmake --build BUILD --target step_taps); do not edit.\n");
  for (const spkdrv::audio::StepRow& row : taps) {
    std::fprintf(out, "{{");
    for (std::size_t j = 0; j < row.size(); ++j)
      std::fprintf(out, "%s%af", j == 0 ? "" : (j % 4 == 0 ? ",\n  " : ", "), static_cast<double>(row[j]));
    std::fprintf(out, "}},\n");
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
