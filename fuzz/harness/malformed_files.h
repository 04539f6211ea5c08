// The table of malformed files: each a small image built to break one rule
// of the XMID layout, with what the driver makes of it. Used as reader seeds
// and by the bad-input test of the command-line tools.
#pragma once

#include <string>
#include <vector>

#include "harness/xmid_samples.h"

namespace spkdrv::fuzz {

struct MalformedFile {
  std::string name;
  Bytes bytes;
  // Whether the driver still finds sequence 0 and plays it (to its end, the
  // end of its chunk or a time limit); otherwise attaching it fails.
  bool plays;
  std::string fault;  // what is wrong, in words
};

std::vector<MalformedFile> malformed_files();

}  // namespace spkdrv::fuzz
