// Single-key input from a terminal, for the commands that take keys while
// they sound (play, live).
#pragma once

#include <termios.h>
#include <unistd.h>

namespace spkdrv::cli {

// Puts a terminal on standard input into single-key mode for its lifetime
// (no line buffering, no echo, reads that never wait); does nothing when
// standard input is not a terminal or `want` is false.
class RawTerminal {
 public:
  explicit RawTerminal(bool want = true) {
    if (!want || isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace spkdrv::cli
