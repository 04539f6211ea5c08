/*
 * Finds the PC speaker's event node, turns timer divisors into whole hertz and sends them to the
 * node as tone events. The lookup yields a path for the device's constructor, which throws unless
 * the node passes its checks, so an object that exists holds an open descriptor. From then on the
 * last tone written is the state that decides whether a call writes anything, and destruction
 * silences the speaker before closing.
 */
#include "cli/pcspkr_device.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "audio/pit_speaker.h"
#include "io/input.h"

namespace spkdrv::cli {

namespace {

// Linux's major number of the input devices (event nodes /dev/input/eventN).
constexpr unsigned kInputMajor = 13;

constexpr const char* kNodeRule =
    "; --device pcspkr:NODE takes the PC speaker's input event node (one that sounds EV_SND tones), or a FIFO "
    "that stands in for one";

CommandFailed device_fault(const std::string& message) { return CommandFailed(kExitBadInput, message); }

// The event handler ("event3") in a "H: Handlers=kbd event3" line.
std::string event_handler(const std::string& line) {
  // For "H: Handlers=kbd event3" the scan starts after the five letters and stops past the 3,
  // giving "event3"; with no digit after "event" the result is empty.
  const std::size_t at = line.find("event");
  if (at == std::string::npos) return {};
  std::size_t end = at + 5;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return end > at + 5 ? line.substr(at, end - at) : std::string();
}

}  // namespace

std::string find_pcspkr_node() {
  glob_t g{};
  if (glob("/dev/input/by-path/*pcspkr*event*", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    // Copied before globfree releases the path list.
    std::string node = g.gl_pathv[0];
    globfree(&g);
    return node;
  }
  globfree(&g);
  // Blocks of lines, one per device, blank lines between them.
  std::ifstream devices("/proc/bus/input/devices");
  // Set by a name or path line and cleared at the blank line that ends a block, so a handler
  // counts only if its own device matched earlier in the same block.
  bool speaker = false;
  for (std::string line; std::getline(devices, line);) {
    if (line.empty()) speaker = false;
    if (line.rfind("N: ", 0) == 0 && line.find("Speaker") != std::string::npos) speaker = true;
    if (line.rfind("P: ", 0) == 0 && line.find("pcspkr") != std::string::npos) speaker = true;
    if (speaker && line.rfind("H: ", 0) == 0) {
      const std::string handler = event_handler(line);
      if (!handler.empty()) return "/dev/input/" + handler;
    }
  }
  throw device_fault(
      "no PC speaker input device (no /dev/input/by-path/*pcspkr*event*, none in /proc/bus/input/devices): load the "
      "pcspkr module (modprobe pcspkr), or give the event node as --device pcspkr:NODE");
}

std::int32_t tone_hz(std::uint32_t divisor, bool on) {
  if (!on || divisor == 0) return 0;
  const auto hz = static_cast<std::int32_t>(std::lround(static_cast<double>(audio::kPitClockHz) / divisor));
  // A divisor above 2,386,362 rounds to 0 Hz, which would stop the tone instead of sounding it; a
  // divisor of 1193 gives 1000.
  return hz < 1 ? 1 : hz;
}

PcSpeakerDevice::PcSpeakerDevice(const std::string& node) : node_(node) {
  struct stat st {};
  // stat follows symbolic links, so a by-path link is judged by the node it points to.
  if (::stat(node.c_str(), &st) != 0) throw device_fault(node + ": cannot be opened for writing: " + std::strerror(errno));
  const bool fifo = S_ISFIFO(st.st_mode);
  if (!fifo && !S_ISCHR(st.st_mode))
    throw device_fault(node + ": is not a device but " + (S_ISDIR(st.st_mode) ? "a directory" : "a file") + kNodeRule);
  const io::FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  for (const io::FileId& in : io::inputs_read())
    if (in == id) throw device_fault(node + ": is an input file" + std::string(kNodeRule));
  // A FIFO's open waits for its reader; a device's never waits.
  fd_ = ::open(node.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (fifo ? 0 : O_NONBLOCK));
  if (fd_ < 0) throw device_fault(node + ": cannot be opened for writing: " + std::strerror(errno));
  struct stat opened {};
  unsigned long events = 0;
  unsigned long sounds = 0;
  // The path may name something else by the time it is opened, so device and inode of the
  // descriptor are compared with those checked before.
  const bool same = ::fstat(fd_, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
  // The order matters: the ioctls run only on a character device with the input major number,
  // first asking for the event types, then for the sound codes.
  const bool event_node = same && S_ISCHR(opened.st_mode) && major(opened.st_rdev) == kInputMajor &&
                          ::ioctl(fd_, EVIOCGBIT(0, sizeof events), &events) >= 0 && (events & (1ul << EV_SND)) != 0 &&
                          ::ioctl(fd_, EVIOCGBIT(EV_SND, sizeof sounds), &sounds) >= 0 &&
                          (sounds & (1ul << SND_TONE)) != 0;
  if (!(same && (fifo ? S_ISFIFO(opened.st_mode) : event_node))) {
    ::close(fd_);
    // A constructor that throws gets no destructor call, so the descriptor is closed here by hand.
    fd_ = -1;
    throw device_fault(node + ": is " + (same && S_ISCHR(opened.st_mode) ? "a character device" : "not the node named") +
                      " but not an input event node that sounds tones" + kNodeRule);
  }
}

PcSpeakerDevice::~PcSpeakerDevice() {
  try {
    // Writes nothing if the speaker is already silent; a write failure must not escape a
    // destructor.
    tone(0);
  } catch (const CommandFailed&) {
    // Closing anyway; the kernel stops the tone when the node is closed.
  }
  ::close(fd_);
}

void PcSpeakerDevice::tone(std::int32_t hz) {
  if (hz == last_) return;
  input_event ev{};
  timeval now{};
  gettimeofday(&now, nullptr);
  ev.input_event_sec = now.tv_sec;
  ev.input_event_usec = now.tv_usec;
  ev.type = EV_SND;
  ev.code = SND_TONE;
  ev.value = hz;
  const char* p = reinterpret_cast<const char*>(&ev);
  std::size_t left = sizeof ev;
  // A write may take part of the event, so the rest follows from where it stopped; an interrupted
  // write is repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw device_fault(node_ + ": write failed: " + std::strerror(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Updated after the whole event is out, so a failed tone is not taken for the current one.
  last_ = hz;
}

}  // namespace spkdrv::cli
