// spkdrv live: the driver as an instrument. MIDI comes in from a JACK MIDI
// port, an ALSA sequencer port or raw MIDI bytes (a device node, a file, a
// pipe or standard input); every message goes through the live engine
// (live/live_engine.h) to the driver's midi_send; the sound goes out to JACK,
// SDL2, the PC's own speaker or nowhere, and optionally into a WAV capture.
//
// Who keeps time: the audio callback when there is one (JACK's process
// callback, SDL's fill callback), else this thread, which renders up to the
// wall clock whenever input comes or a millisecond has passed. Messages that
// arrive outside the callback wait in an inbox and sound at the start of the
// next block; JACK MIDI events keep their frame inside the period.
#include <SDL2/SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if SPKDRV_HAVE_JACK
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#endif
#if SPKDRV_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/pcspkr_device.h"
#include "cli/raw_terminal.h"
#include "cli/sound_file.h"
#include "io/input.h"
#include "live/live_engine.h"
#include "live/midi_parser.h"

namespace spkdrv::cli {

namespace {

using live::LiveEngine;
using live::MidiMessage;
using live::TimedMessage;
using Clock = std::chrono::steady_clock;

// The handler does nothing but set this flag, as little else is allowed in a signal handler; the
// main loop looks at it on each pass.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop(int) { g_stop = 1; }

// Limits both the inbox and the messages of a block. Buffers are reserved to fit it, so adding
// messages from the audio callback does not make them grow.
constexpr std::size_t kMaxMessagesPerBlock = 1024;
// Samples made after the end (the panic's release and the band-limited
// ringing) before the capture is closed.
constexpr double kTailSeconds = 0.05;

// The command line as typed. An empty midi_in or device is settled in run_live, which looks for a
// JACK server first. Channel 0 cannot be typed, since the option accepts 1 to 16, and stands for
// every channel.
struct LiveOptions {
  std::string midi_in;  // "", "jack", "alsa", "-" or a path
  std::vector<std::string> connect;
  std::string device;  // "", "jack", "sdl", "pcspkr", "pcspkr:NODE", "none"
  std::string output;
  bool force = false;
  std::uint32_t channel = 0;
  std::string priority = "driver";
  std::string speaker = "flat";
  std::uint32_t rate = 48'000;
  std::string name = "spkdrv";
};

// Messages from this thread to the audio callback. The callback never waits
// for the lock: when it is busy the messages sound one block later.
class Inbox {
 public:
  Inbox() { waiting_.reserve(kMaxMessagesPerBlock); }
  void push(const MidiMessage& m) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // When the inbox is full the new message is dropped and those already waiting are kept.
    if (waiting_.size() < kMaxMessagesPerBlock) waiting_.push_back(m);
  }
  // Appends what waits to `out` at offset 0.
  void take(std::vector<TimedMessage>& out) {
    // A failed try leaves the messages where they are, for the next block to collect.
    const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (const MidiMessage& m : waiting_)
      if (out.size() < kMaxMessagesPerBlock) out.push_back({0, m});
    // Clears also what did not fit: with 1000 messages already in `out` and 50 waiting, 24 are
    // taken and 26 dropped. The capacity stays, so later pushes need no allocation.
    waiting_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<MidiMessage> waiting_;
};

// Samples from the audio callback to the capture file, written by this
// thread. The callback never waits: when the lock is busy its samples wait
// in a buffer of its own until the next block.
class CaptureQueue {
 public:
  // All three buffers get the same room because drain swaps two of them: whichever one ends up as
  // shared_ must hold a full load without allocating in the callback.
  explicit CaptureQueue(std::size_t capacity) {
    shared_.reserve(capacity);
    own_.reserve(capacity);
    out_.reserve(capacity);
  }
  // Called by the audio callback. Samples go through own_ first, even when the lock is free, so
  // that those held back from earlier blocks stay ahead of the new ones.
  void add(const float* s, std::size_t n) {
    // Tests the room before inserting, since growing the vector would allocate in the callback. A
    // block that does not fit is lost whole and the loss is remembered for the closing report.
    if (own_.size() + n <= own_.capacity()) own_.insert(own_.end(), s, s + n);
    else overflow_ = true;
    const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (shared_.size() + own_.size() <= shared_.capacity()) shared_.insert(shared_.end(), own_.begin(), own_.end());
    else overflow_ = true;
    // Emptied in both cases; if shared_ had no room, these samples are gone and the overflow flag
    // says so.
    own_.clear();
  }
  // Hands what has come to `write`; from this thread.
  template <class Write>
  void drain(Write write) {
    {
      // The lock is held only for the swap. Writing happens after it is released, so a slow disk
      // does not keep the callback from handing over its samples.
      const std::lock_guard<std::mutex> lock(mutex_);
      out_.swap(shared_);
    }
    if (!out_.empty()) write(out_.data(), out_.size());
    out_.clear();
  }
  // After the callback has stopped: what its own buffer still holds.
  template <class Write>
  void drain_rest(Write write) {
    // shared_ holds older samples than own_, so it goes first. own_ is then read without the lock,
    // which is why the callback must have stopped for good.
    drain(write);
    if (!own_.empty()) write(own_.data(), own_.size());
    own_.clear();
  }
  bool overflowed() const { return overflow_; }

 private:
  std::mutex mutex_;
  std::vector<float> shared_, own_, out_;
  std::atomic<bool> overflow_{false};
};

// The status line's view of the engine, published by whoever renders.
struct Published {
  std::atomic<std::uint64_t> held_low{0}, held_high{0};
  std::atomic<std::uint32_t> divisor{0};
  std::atomic<bool> sounding{false};
  std::atomic<std::int32_t> bend{0};
  void publish(const live::LiveStatus& s) {
    std::uint64_t lo = 0, hi = 0;
    // Packs 128 keys into two words, since a set of that size does not fit one 64-bit atomic. Key
    // 69 becomes bit 5 of the high word.
    for (std::size_t k = 0; k < 64; ++k) {
      if (s.held[k]) lo |= std::uint64_t{1} << k;
      if (s.held[k + 64]) hi |= std::uint64_t{1} << k;
    }
    held_low = lo;
    held_high = hi;
    divisor = s.divisor;
    sounding = s.sounding;
    bend = s.bend;
  }
};

// Counts octaves so that key 60 is C4: 60 % 12 is 0 and 60 / 12 - 1 is 4. The key must not be
// negative, as it indexes the table.
std::string note_name(int key) {
  static const char* const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(kNames[key % 12]) + std::to_string(key / 12 - 1);
}

std::string status_line(const Published& p, const std::string& input) {
  std::string held;
  const std::uint64_t lo = p.held_low, hi = p.held_high;
  int shown = 0;
  for (int k = 0; k < 128; ++k) {
    const bool down = k < 64 ? ((lo >> k) & 1) != 0 : ((hi >> (k - 64)) & 1) != 0;
    if (!down) continue;
    // At most six names are shown, lowest keys first; a seventh held key turns into " ..." and
    // ends the search.
    if (++shown > 6) {
      held += " ...";
      break;
    }
    held += (held.empty() ? "" : " ") + note_name(k);
  }
  char buf[200];
  const std::uint32_t divisor = p.divisor;
  // A divisor of 0 would divide by zero below and 1 is no usable tone, so both are shown as
  // silence.
  if (p.sounding && divisor > 1) {
    const double hz = static_cast<double>(audio::kPitClockHz) / divisor;
    // Finds the nearest key from the frequency, with A4 = 440 Hz as key 69: 880 Hz is one octave
    // up, so 69 + 12 * 1 = 81, which note_name shows as A5. High divisors or very low ones can
    // fall outside the 128 keys and then show "?".
    const int key = static_cast<int>(std::lround(69 + 12 * std::log2(hz / 440.0)));
    std::snprintf(buf, sizeof buf, "  held [%s]  sounding %s %.1f Hz  divisor %u  bend %+d  in %s", held.c_str(),
                  key >= 0 && key < 128 ? note_name(key).c_str() : "?", hz, divisor, p.bend.load(), input.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "  held [%s]  silent  bend %+d  in %s", held.c_str(), p.bend.load(), input.c_str());
  }
  return buf;
}

// The whole session: the engine and whatever renders it.
struct Session {
  std::unique_ptr<LiveEngine> engine;
  Inbox inbox;
  std::unique_ptr<CaptureQueue> capture;
  Published published;
  // Set by other threads and by JACK's connection callback, and taken by block(), so that a
  // callback that renders calls the engine's panic from its own thread.
  std::atomic<bool> panic_wanted{false};
  std::atomic<std::uint64_t> blocks_after_panic{0};
  std::atomic<bool> input_gone{false};   // the JACK input lost its last connection
  std::atomic<bool> server_gone{false};  // the JACK server shut down
  // Belongs to the thread that keeps time: JACK's process callback fills it with the period's
  // events and block() empties it.
  std::vector<TimedMessage> messages;
  std::vector<float> scratch;
  std::unique_ptr<PcSpeakerDevice> pcspkr;
  std::atomic<bool> device_failed{false};
  // Written before device_failed is set and read after that flag is seen, which is what makes the
  // plain string readable from another thread.
  std::string device_error;

  // One block of n samples into `out` (null: none wanted), with the inbox's
  // messages first and then `messages`; from the thread that keeps time.
  void block(float* out, std::size_t n) {
    // The exchange clears the request as it reads it, so one request gives one panic. Panic comes
    // before the messages of this block, so a note that arrives with it can still start.
    if (panic_wanted.exchange(false)) {
      engine->panic();
      blocks_after_panic = 0;
    }
    inbox.take(messages);
    // The inbox's messages (offset 0) come first, then the ports' in order.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const TimedMessage& a, const TimedMessage& b) { return a.offset < b.offset; });
    // Without a buffer to fill the samples go to scratch, and n is cut to its size. The engine
    // must still run, as it moves the notes, the speaker tap and the capture forward.
    if (out == nullptr) {
      out = scratch.data();
      n = std::min(n, scratch.size());
    }
    engine->render(out, n, messages.data(), messages.size());
    messages.clear();
    if (capture) capture->add(out, n);
    published.publish(engine->status());
    // Counts the blocks finished since the last panic; the end of the session waits on it to know
    // that the release has been rendered.
    ++blocks_after_panic;
  }

  // The engine's speaker tap. It is called while rendering, perhaps inside an audio callback, so
  // an exception is caught here and turned into a flag; let through, it would unwind into library
  // code. After the first failure the device is left alone.
  static void tone(void* self, const live::SpeakerChange& c) {
    auto* s = static_cast<Session*>(self);
    if (s->device_failed) return;
    try {
      s->pcspkr->tone(tone_hz(c.divisor, c.on));
    } catch (const CommandFailed& e) {
      s->device_error = e.message;
      s->device_failed = true;
    }
  }
};

// ---- JACK ----
#if SPKDRV_HAVE_JACK
struct Jack {
  jack_client_t* client = nullptr;
  jack_port_t* midi_in = nullptr;
  jack_port_t* audio_out = nullptr;
  Session* session = nullptr;
  bool renders = false;  // the process callback keeps time
  // Deactivating first stops the callbacks, which use this object and the session behind it.
  // run_live sets client to null after an orderly close, so this acts only when an error cuts the
  // session short.
  ~Jack() {
    if (client != nullptr) {
      jack_deactivate(client);
      jack_client_close(client);
    }
  }

  // Runs in JACK's real-time thread. It always collects the MIDI events, but renders only when no
  // SDL callback keeps time; two renderers would work on one engine at once.
  static int process(jack_nframes_t n, void* self) {
    auto* j = static_cast<Jack*>(self);
    Session& s = *j->session;
    if (j->midi_in != nullptr) {
      void* buf = jack_port_get_buffer(j->midi_in, n);
      const jack_nframes_t count = jack_midi_get_event_count(buf);
      live::MidiParser parser;  // a JACK event is one whole message
      for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0) continue;
        for (std::size_t b = 0; b < ev.size; ++b) {
          if (!parser.feed(ev.buffer[b])) continue;
          // When SDL renders, this is a different thread from the one that owns `messages`, so
          // events go through the inbox and lose their frame. When JACK renders, ev.time is kept
          // as the offset in the block.
          if (!j->renders) s.inbox.push(parser.message());
          else if (s.messages.size() < kMaxMessagesPerBlock) s.messages.push_back({ev.time, parser.message()});
        }
      }
    }
    if (j->renders) {
      // With a device of none or pcspkr there is no audio port, and the null makes block() render
      // into scratch.
      float* out = j->audio_out != nullptr ? static_cast<float*>(jack_port_get_buffer(j->audio_out, n)) : nullptr;
      s.block(out, n);
    }
    return 0;
  }
  static void connection(jack_port_id_t a, jack_port_id_t b, int connect, void* self) {
    auto* j = static_cast<Jack*>(self);
    // Only disconnections matter, and only when there is a MIDI port whose held notes could be
    // left hanging.
    if (connect != 0 || j->midi_in == nullptr) return;
    const jack_port_t* mine = j->midi_in;
    if (jack_port_by_id(j->client, a) != mine && jack_port_by_id(j->client, b) != mine) return;
    // The last source went away: nothing will send the note-offs.
    if (jack_port_connected(j->midi_in) <= 1) {
      j->session->panic_wanted = true;
      j->session->input_gone = true;
    }
  }
  // Only raises a flag: the client must not be torn down from inside its own callback. The main
  // loop sees it and ends the session.
  static void shutdown(void* self) { static_cast<Jack*>(self)->session->server_gone = true; }
};

// A client of a running JACK server, or null when none runs.
jack_client_t* open_jack(const std::string& name) {
  // The two handlers swallow JACK's own messages, since finding no server is an ordinary outcome
  // here. The option keeps the library from starting a server by itself.
  jack_status_t status{};
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  return jack_client_open(name.c_str(), JackNoStartServer, &status);
}
#endif

// ---- ALSA sequencer ----
#if SPKDRV_HAVE_ALSA
struct AlsaInput {
  snd_seq_t* seq = nullptr;
  int port = -1;
  snd_midi_event_t* decoder = nullptr;
  std::string name;
  ~AlsaInput() {
    if (decoder != nullptr) snd_midi_event_free(decoder);
    if (seq != nullptr) snd_seq_close(seq);
  }
};
#endif

// Probes with a client of its own, closed at once. The server may go away before the real client
// is opened, so run_live checks that opening again.
bool jack_server_runs(const std::string& name) {
#if SPKDRV_HAVE_JACK
  jack_client_t* c = open_jack(name + "-probe");
  if (c == nullptr) return false;
  jack_client_close(c);
  return true;
#else
  (void)name;
  return false;
#endif
}

[[noreturn]] void fail_device(const std::string& what) { fail_command(what, kExitBadInput); }

// Runs a session from start to end: settle input and output, open them, loop until something ends
// it, silence the engine, stop the callbacks and close the capture. Errors leave through
// fail_command, and the guard objects on the stack then close what was opened. Their order
// matters: the session is declared before the JACK client and the SDL guard, so these are gone
// before the engine they render.
void run_live(const LiveOptions& o) {
  live::LiveSettings settings;
  settings.channel = o.channel;
  // The pointer-like result is used unchecked because the option accepts only the four listed
  // names; a new name must be known in both places.
  settings.priority = *live::priority_named(o.priority);
  settings.speaker = o.speaker == "pc" ? audio::SpeakerResponse::kPc : audio::SpeakerResponse::kFlat;

  // Where MIDI comes from and where sound goes.
  const bool jack_runs = (o.midi_in.empty() || o.midi_in == "jack" || o.device.empty() || o.device == "jack") &&
                         jack_server_runs(o.name);
  // An empty choice falls back in a fixed order: JACK if a server answered, then the ALSA
  // sequencer if its node exists, else an error. The probe above is skipped when both ends are
  // given and neither is JACK.
  std::string midi_in = o.midi_in;
  if (midi_in.empty()) {
    if (jack_runs) midi_in = "jack";
#if SPKDRV_HAVE_ALSA
    else if (::access("/dev/snd/seq", F_OK) == 0) midi_in = "alsa";
#endif
    else
      fail_command("no MIDI input: no JACK server runs and there is no ALSA sequencer (/dev/snd/seq); give "
                   "--midi-in PATH or --midi-in - for raw MIDI bytes",
                   kExitBadInput);
  }
  std::string device = o.device.empty() ? (jack_runs ? "jack" : "sdl") : o.device;
#if !SPKDRV_HAVE_JACK
  if (midi_in == "jack" || device == "jack") fail_command("this spkdrv was built without JACK", kExitBadInput);
#endif
#if !SPKDRV_HAVE_ALSA
  if (midi_in == "alsa") fail_command("this spkdrv was built without the ALSA sequencer", kExitBadInput);
#endif
  // An explicit request for JACK is an error without a server; only the defaults move on to
  // something else.
  if ((midi_in == "jack" || device == "jack") && !jack_runs)
    fail_command(std::string(midi_in == "jack" ? "--midi-in jack" : "--device jack") + ": no JACK server runs",
                 kExitBadInput);
  if (device == "none" && o.output.empty()) fail_command("--device none needs -o FILE (else nothing is heard)", kExitUsage);

  // The raw input, opened before anything else so that a missing node is
  // reported first.
  int raw_fd = -1;
  std::string input_name = midi_in;
  if (midi_in != "jack" && midi_in != "alsa") {
    if (midi_in == "-") {
      raw_fd = STDIN_FILENO;
      input_name = "standard input";
    } else {
      // Non-blocking, so that a read with nothing to deliver returns to the loop instead of
      // holding up the rendering and the status line.
      raw_fd = ::open(midi_in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (raw_fd < 0) fail_command("--midi-in " + midi_in + ": " + std::strerror(errno), kExitBadInput);
      // Opening a folder for reading succeeds on Linux, so it has to be refused by its type, not
      // by the result of open.
      struct stat st{};
      if (::fstat(raw_fd, &st) == 0 && S_ISDIR(st.st_mode))
        fail_command("--midi-in " + midi_in + ": is a folder", kExitBadInput);
    }
  }
  struct CloseRaw {
    int fd;
    ~CloseRaw() {
      // Skips -1, when there is no raw input, and 0, as standard input is not ours to close.
      if (fd > STDIN_FILENO) ::close(fd);
    }
  } close_raw{raw_fd};

  Session s;
#if SPKDRV_HAVE_JACK
  Jack jack;
  jack.session = &s;
  if (midi_in == "jack" || device == "jack") {
    jack.client = open_jack(o.name);
    if (jack.client == nullptr) fail_command("cannot open a JACK client", kExitBadInput);
    // JACK's rate holds whenever a client is open, even if only MIDI comes from JACK and the sound
    // goes to SDL; --rate is then not used.
    settings.rate = jack_get_sample_rate(jack.client);
  } else {
    settings.rate = o.rate;
  }
#else
  settings.rate = o.rate;
#endif
  // Tests the start of the name, so both "pcspkr" and "pcspkr:NODE" match.
  const bool pcspkr = device.rfind("pcspkr", 0) == 0;
  // The PC's own speaker follows the tap: samples only for a capture.
  settings.sound = !pcspkr || !o.output.empty();
  try {
    s.engine = std::make_unique<LiveEngine>(settings);
  } catch (const std::invalid_argument& e) {
    fail_command(e.what(), kExitUsage);
  }
  s.messages.reserve(2 * kMaxMessagesPerBlock);
  // The largest block rendered without an output buffer; catch_up stays well below it with 256
  // samples.
  s.scratch.resize(8192);
  std::string pcspkr_node;
  if (pcspkr) {
    try {
      // Cuts the 7 characters of "pcspkr:", so "pcspkr:/dev/input/event5" gives
      // "/dev/input/event5". Without a node the device is searched for.
      pcspkr_node = device == "pcspkr" ? find_pcspkr_node() : device.substr(std::strlen("pcspkr:"));
      s.pcspkr = std::make_unique<PcSpeakerDevice>(pcspkr_node);
    } catch (const CommandFailed& err) {
      fail_command("--device: " + err.message, kExitBadInput);
    }
    s.engine->set_speaker_tap(&Session::tone, &s);
  }

  // The capture, opened before the sound starts.
  SoundFile capture;
  SoundSettings sound;
  sound.format = sound_format_for(o.output);
  sound.rate = settings.rate;
  if (!o.output.empty()) {
    // The format is chosen by the file's ending; null means the ending is unknown. Only WAV
    // passes, even if other formats are known elsewhere.
    if (sound.format == nullptr || std::string(sound.format->name) != "wav")
      fail_command("-o " + o.output + ": the capture is a WAV file (.wav)", kExitUsage);
    std::vector<io::FileId> inputs;
    if (raw_fd > STDIN_FILENO) inputs.push_back(io::identify(midi_in));
    const std::string error = capture.open(o.output, {.force = o.force, .inputs = inputs}, sound, std::nullopt);
    if (!error.empty()) fail_command(o.output + ": " + error, kExitBadInput);
    // Room for four seconds in each buffer: 192,000 samples at 48,000 Hz. A disk that stalls for
    // longer costs samples, which is reported at the end.
    s.capture = std::make_unique<CaptureQueue>(static_cast<std::size_t>(settings.rate) * 4);
  }
  std::string write_error;
  // Keeps the first error and discards what comes after it, so the message shown is the cause and
  // not a consequence. The main loop stops when it finds the error set.
  const auto write_capture = [&](const float* p, std::size_t n) {
    if (write_error.empty()) write_error = capture.write(p, n);
  };

#if SPKDRV_HAVE_ALSA
  AlsaInput alsa;
  if (midi_in == "alsa") {
    // Non-blocking for the same reason as the raw input: the loop below reads events until none is
    // left, which would otherwise wait for the next one.
    if (snd_seq_open(&alsa.seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
      fail_command("--midi-in alsa: cannot open the ALSA sequencer", kExitBadInput);
    snd_seq_set_client_name(alsa.seq, o.name.c_str());
    alsa.port = snd_seq_create_simple_port(alsa.seq, "midi_in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (alsa.port < 0 || snd_midi_event_new(16, &alsa.decoder) < 0)
      fail_command("--midi-in alsa: cannot make a sequencer port", kExitBadInput);
    // Turns running status off, so each decoded event starts with its own status byte and does not
    // depend on the one before.
    snd_midi_event_no_status(alsa.decoder, 1);
    for (const std::string& c : o.connect) {
      snd_seq_addr_t addr{};
      if (snd_seq_parse_address(alsa.seq, &addr, c.c_str()) < 0 ||
          snd_seq_connect_from(alsa.seq, alsa.port, addr.client, addr.port) < 0)
        fail_command("--connect " + c + ": no such ALSA sequencer port", kExitBadInput);
    }
    input_name = "ALSA " + std::to_string(snd_seq_client_id(alsa.seq)) + ":" + std::to_string(alsa.port);
  }
#endif

  // Sound out.
  SDL_AudioDeviceID sdl = 0;
  bool callback_renders = false;
#if SPKDRV_HAVE_JACK
  if (jack.client != nullptr) {
    if (midi_in == "jack") {
      jack.midi_in = jack_port_register(jack.client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      if (jack.midi_in == nullptr) fail_command("cannot make the JACK MIDI port", kExitBadInput);
      input_name = jack_port_name(jack.midi_in);
    }
    if (device == "jack") {
      jack.audio_out = jack_port_register(jack.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
      if (jack.audio_out == nullptr) fail_command("cannot make the JACK audio port", kExitBadInput);
    }
    // The process callback keeps time unless SDL does.
    jack.renders = device != "sdl";
    callback_renders = jack.renders;
    // The callbacks are registered before activation because JACK does not accept them on an
    // active client. Ports can be connected only after it, so --connect is handled last.
    jack_set_process_callback(jack.client, &Jack::process, &jack);
    jack_set_port_connect_callback(jack.client, &Jack::connection, &jack);
    jack_on_shutdown(jack.client, &Jack::shutdown, &jack);
    if (jack_activate(jack.client) != 0) fail_command("cannot start the JACK client", kExitBadInput);
    for (const std::string& c : o.connect) {
      if (jack.midi_in == nullptr) fail_command("--connect " + c + ": the MIDI input is no JACK port", kExitUsage);
      if (jack_connect(jack.client, c.c_str(), jack_port_name(jack.midi_in)) != 0)
        fail_command("--connect " + c + ": no such JACK port to connect from", kExitBadInput);
    }
  }
#endif
  // Declared after the session, so on an error SDL and its audio thread are shut down while the
  // engine still exists.
  struct SdlQuit {
    bool on = false;
    ~SdlQuit() {
      if (on) SDL_Quit();
    }
  } sdl_quit;
  if (device == "sdl") {
    if (!verbose()) SDL_LogSetOutputFunction([](void*, int, SDL_LogPriority, const char*) {}, nullptr);
    // An optional, so that the muting can end as soon as the device is open; if an error is thrown
    // first, unwinding ends it.
    std::optional<LibraryNoiseMuted> muted(std::in_place);
    if (SDL_Init(SDL_INIT_AUDIO) != 0) fail_device(std::string("no audio device: ") + SDL_GetError());
    sdl_quit.on = true;
    SDL_AudioSpec want{}, have{};
    want.freq = static_cast<int>(settings.rate);
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    // A short buffer for low delay: 256 samples at 48,000 Hz are about 5.3 ms.
    want.samples = 256;
    want.callback = [](void* self, Uint8* bytes, int len) {
      static_cast<Session*>(self)->block(reinterpret_cast<float*>(bytes), static_cast<std::size_t>(len) / sizeof(float));
    };
    want.userdata = &s;
    // The 0 allows no changes to the format, so SDL converts if the hardware differs and the
    // callback can count on mono floats: 1024 bytes are 256 samples.
    sdl = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    muted.reset();
    if (sdl == 0) fail_device(std::string("no audio device: ") + SDL_GetError());
    // SDL opens devices paused. The callback starts to use the session with this call, so
    // everything it needs has to be set up before.
    SDL_PauseAudioDevice(sdl, 0);
    callback_renders = true;
  }

  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
  // When MIDI arrives on standard input its bytes must not be taken for key presses, so the q key
  // is then unavailable.
  const bool keys = raw_fd != STDIN_FILENO;
  RawTerminal raw_terminal(keys);
  const bool tty = !quiet() && isatty(STDERR_FILENO) != 0;
  if (!quiet()) {
    std::cerr << "live: MIDI from " << input_name << ", sound to "
              << (device == "jack"  ? "JACK"
                  : device == "sdl" ? std::string("SDL ") + (SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "")
                  : pcspkr          ? "the PC speaker (" + pcspkr_node + ")"
                                    : std::string("no device"))
              << (o.output.empty() ? "" : ", captured to " + o.output)
              << (raw_terminal.active() ? "  (q quits)" : "") << "\n";
  }

  // This thread: input, keys, the pacing when no callback keeps time, the
  // capture, the status line.
  live::MidiParser parser;
  const auto start = Clock::now();
  // Renders as many frames as the wall clock says should exist by now. After 10 ms at 48,000 Hz
  // the target is 480, made as blocks of 256 and 224. Used only when no callback renders, since
  // this thread then owns the engine.
  const auto catch_up = [&] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const auto target = static_cast<std::uint64_t>(elapsed) * settings.rate / 1'000'000'000u;
    while (s.engine->frames() < target)
      s.block(nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(target - s.engine->frames(), 256)));
  };
  // With a callback the message has to cross threads through the inbox. Without one, time is first
  // brought up to now, so the message takes effect when it arrived and not at the end of the last
  // block.
  const auto dispatch = [&](const MidiMessage& m) {
    if (callback_renders) {
      s.inbox.push(m);
    } else {
      catch_up();
      s.engine->message(m);
      s.published.publish(s.engine->status());
    }
  };
  bool input_ended = false, quit = false;
  std::string ended_by;
  // Set in the past so that the first pass already prints a status line.
  auto last_status = Clock::now() - std::chrono::seconds(1);
  std::string shown_status;
  std::vector<pollfd> fds;
  // Each cause of an end is looked at once per pass, so the wait in poll bounds how late a flag
  // set by another thread is noticed.
  while (!quit && !input_ended && g_stop == 0 && !s.server_gone && !s.device_failed) {
    fds.clear();
    if (raw_fd >= 0) fds.push_back({raw_fd, POLLIN, 0});
    if (keys && raw_terminal.active()) fds.push_back({STDIN_FILENO, POLLIN, 0});
#if SPKDRV_HAVE_ALSA
    // Remembers where the ALSA descriptors begin; the pointer is taken after the resize, which may
    // move the array.
    const std::size_t alsa_at = fds.size();
    if (alsa.seq != nullptr) {
      const int count = snd_seq_poll_descriptors_count(alsa.seq, POLLIN);
      fds.resize(fds.size() + static_cast<std::size_t>(count));
      snd_seq_poll_descriptors(alsa.seq, fds.data() + alsa_at, static_cast<unsigned>(count), POLLIN);
    }
#endif
    // With a callback this thread only serves input, capture and display, so 20 ms will do.
    // Without one the wait sets how finely sound is rendered, hence 1 ms. With no descriptors at
    // all, poll is simply a sleep of that length.
    const int wait_ms = callback_renders ? 20 : 1;
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready > 0) {
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == raw_fd) {
          std::uint8_t buf[512];
          const ssize_t got = ::read(raw_fd, buf, sizeof buf);
          // Zero bytes is the end of the input, as is a real error. EAGAIN and EINTR only mean
          // nothing now; the byte loop below then does not run, as got is negative.
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            input_ended = true;
            ended_by = "the end of the MIDI input";
          }
          for (ssize_t i = 0; i < got; ++i)
            if (parser.feed(buf[i])) dispatch(parser.message());
        } else if (p.fd == STDIN_FILENO && keys) {
          char c = 0;
          if (::read(STDIN_FILENO, &c, 1) == 1 && (c == 'q' || c == 'Q')) quit = true;
        }
      }
#if SPKDRV_HAVE_ALSA
      if (alsa.seq != nullptr) {
        snd_seq_event_t* ev = nullptr;
        while (snd_seq_event_input(alsa.seq, &ev) >= 0 && ev != nullptr) {
          // A source that has gone sends no note-offs, so its held notes would sound on. A
          // callback takes the flag at its next block; without one, this thread calls panic
          // directly.
          if (ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) {
            s.panic_wanted = true;
            if (!callback_renders) s.engine->panic();
            continue;
          }
          unsigned char bytes[16];
          const long n = snd_midi_event_decode(alsa.decoder, bytes, sizeof bytes, ev);
          for (long i = 0; i < n; ++i)
            if (parser.feed(bytes[i])) dispatch(parser.message());
        }
      }
#endif
    }
    // Runs also when nothing came in, since held notes go on sounding between messages.
    if (!callback_renders) catch_up();
    if (s.capture) s.capture->drain(write_capture);
    if (!write_error.empty()) break;
    // Clears the flag as it reads it, so each loss is told once.
    if (s.input_gone.exchange(false) && !quiet()) {
      if (tty) std::fprintf(stderr, "\n");
      std::cerr << "live: the MIDI input lost its last connection: all notes off\n";
    }
    // Limits the status line to about ten updates a second, and below it is written only when its
    // text has changed.
    if (tty && Clock::now() - last_status > std::chrono::milliseconds(100)) {
      last_status = Clock::now();
      const std::string line = status_line(s.published, input_name);
      if (line != shown_status) {
        // Pads to the longer of the old and new text: after a line of 70 characters one of 50 is
        // written with 20 blanks, so no remains stay on the screen.
        std::fprintf(stderr, "\r%-*s", static_cast<int>(std::max(line.size(), shown_status.size())), line.c_str());
        std::fflush(stderr);
        shown_status = line;
      }
    }
  }
  // Later tests win when several causes meet, so the server's shutdown outranks a signal, and a
  // signal outranks q. A failed device or capture sets no text, because those end in an error
  // before the summary.
  if (quit) ended_by = "q";
  if (g_stop != 0) ended_by = "a signal";
  if (s.server_gone) ended_by = "the JACK server's shutdown";

  // The end: all notes off, and a short tail so that the capture holds the
  // release.
  const auto tail = static_cast<std::uint64_t>(kTailSeconds * settings.rate);
  // The callback owns the engine, so the panic is requested and this thread waits until four
  // blocks have followed it. The two-second limit covers a callback that has stopped coming.
  // Draining goes on meanwhile, or the capture buffers could fill.
  if (callback_renders && !s.server_gone) {
    s.panic_wanted = true;
    const std::uint64_t frames_then = s.engine->frames();
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    (void)frames_then;
    while (Clock::now() < deadline && (s.panic_wanted || s.blocks_after_panic < 4)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (s.capture) s.capture->drain(write_capture);
    }
  } else if (!callback_renders) {
    catch_up();
    s.engine->panic();
    // Rounds the tail up to whole blocks: 0.05 s at 48,000 Hz are 2400 frames, made as 10 blocks
    // or 2560 frames.
    for (std::uint64_t done = 0; done < tail; done += 256) s.block(nullptr, 256);
  }
  // Both callbacks have to be stopped before the capture's last samples are fetched, since
  // drain_rest reads the callback's own buffer without a lock.
  if (sdl != 0) SDL_CloseAudioDevice(sdl);
#if SPKDRV_HAVE_JACK
  if (jack.client != nullptr) {
    jack_deactivate(jack.client);
    jack_client_close(jack.client);
    jack.client = nullptr;
  }
#endif
  if (s.pcspkr) {
    try {
      // Comes after rendering has ended, so no tap call can start another tone behind it. A
      // failure is ignored here; one that happened during the session is reported below.
      s.pcspkr->tone(0);
    } catch (const CommandFailed&) {
    }
  }
  if (tty && !shown_status.empty()) std::fprintf(stderr, "\n");
  if (s.device_failed) fail_command(s.device_error, kExitBadInput);
  if (s.capture) {
    s.capture->drain_rest(write_capture);
    // Closing is tried only after clean writes, and its own error counts as a failure of the
    // capture.
    if (write_error.empty()) write_error = capture.close();
    if (!write_error.empty()) fail_command(o.output + ": " + write_error, kExitBadInput);
    if (s.capture->overflowed()) report("the capture lost samples: the disk did not keep up");
  }
  if (quiet()) return;
  // Counted from the frames rendered, not from the clock, so it includes the tail.
  const double seconds = static_cast<double>(s.engine->frames()) / settings.rate;
  std::cout << "live: " << clock_text(seconds) << ", " << s.engine->notes_sent() << " notes sounded, ended by "
            << ended_by << (o.output.empty() ? "" : "; captured to " + o.output) << "\n";
}

}  // namespace

void add_live_command(CLI::App& app) {
  // Shared with the callback, because parsing fills the fields and runs the session after this
  // function has returned.
  auto o = std::make_shared<LiveOptions>();
  CLI::App* cmd = app.add_subcommand("live", kLiveDescription);
  cmd->add_option("--midi-in", o->midi_in,
                  "Where MIDI comes from: jack (a JACK MIDI port, midi_in), alsa (an ALSA sequencer port), a file "
                  "or device node of raw MIDI bytes (/dev/midi1), or - for standard input (default: jack when a "
                  "JACK server runs, else alsa where /dev/snd/seq exists)")
      ->type_name("SOURCE");
  cmd->add_option("--connect", o->connect,
                  "Connect this port to the MIDI input: a JACK port name as jack_lsp shows it, or an ALSA "
                  "sequencer address (20:0 or a client name); may be given more than once")
      ->type_name("PORT");
  cmd->add_option("--device", o->device,
                  "Where the sound goes: jack (a JACK audio port, out), sdl (the audio device through SDL2), "
                  "pcspkr (the PC's own speaker through Linux's pcspkr input device), pcspkr:NODE (that event "
                  "node), none (only the -o capture) (default: jack when a JACK server runs, else sdl)")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // "pcspkr:" alone is 7 characters, so the size test demands a node name after the
            // colon.
            if (v == "jack" || v == "sdl" || v == "none" || v == "pcspkr" || (v.rfind("pcspkr:", 0) == 0 && v.size() > 7))
              return {};
            return "must be jack, sdl, pcspkr, pcspkr:NODE or none, not '" + v + "'";
          },
          "jack|sdl|pcspkr[:NODE]|none"));
  cmd->add_option("-o,--output", o->output,
                  "Capture the session to this WAV file, complete when the session ends (q, Ctrl-C, SIGTERM or "
                  "the end of the MIDI input)")
      ->type_name("FILE.wav");
  cmd->add_flag("--force", o->force, "Overwrite an existing capture file");
  cmd->add_option("--channel", o->channel,
                  "Take only this MIDI channel (1-16) (default: every channel plays on the speaker)")
      ->check(CLI::Range(1, 16));
  cmd->add_option("--priority", o->priority,
                  "Which held key sounds: driver (the synthesizer's own: the newest note; a stolen note does not "
                  "come back), high, low or last (the highest, lowest or last pressed of the held keys; the next "
                  "one sounds again when it is released)")
      ->capture_default_str()
      ->check(CLI::IsMember({"driver", "high", "low", "last"}));
  cmd->add_option("--speaker", o->speaker, "Response: flat, or pc (high-pass 120 Hz, low-pass 4.3 kHz)")
      ->capture_default_str()
      ->check(CLI::IsMember({"flat", "pc"}));
  cmd->add_option("--rate", o->rate, "Sample rate in Hz without JACK (JACK sets its own)")
      ->capture_default_str()
      ->check(CLI::Range(8'000, 192'000));
  cmd->add_option("--name", o->name, "Client name in JACK and the ALSA sequencer")->capture_default_str();
  cmd->callback([o] { run_live(*o); });
}

}  // namespace spkdrv::cli
