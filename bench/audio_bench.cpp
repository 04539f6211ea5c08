// Measurements of the speaker audio path (driver, speaker model,
// band-limited renderer), made from the samples it produces:
//   pitch     a held note 69 against 1,193,181 / 2,711 Hz
//   timing    note onsets against the instants of their service calls
//   aliasing  held notes near 440 Hz, 4 kHz and 8 kHz at 48 kHz
//   dc        the level one second into silence; start and stop steps
//   speed     a 10-minute sequence, in-process and against fluidsynth -F
//   memory    resident size while songs of 1, 10 and 60 minutes render
// Prints one markdown table; the figures go into bench/README.md.
//   audio_bench [--quick] [--only NAME] [--fluidsynth PATH] [--soundfont SF2]
#include <fftw3.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/xmid_text.h"
#include "cli/pcm_output.h"
#include "audio/renderer.h"
#include "audio/speaker_stream.h"
#include "host/sim_pc.h"
#include "player/engine.h"
#include "sequencer/meta_events.h"
#include "synth/midi.h"

namespace {

using spkdrv::audio::kPitClockHz;
using spkdrv::audio::service_clock;
namespace audio = spkdrv::audio;

// Sample indices throughout the benchmarks are computed from this rate. It has to agree with
// RenderSettings' default, which render_count() relies on, and with the -r 48000 given to
// fluidsynth.
constexpr std::uint32_t kRate = 48'000;
bool g_quick = false;

// One line of the final table. A row with pass false prints as MISSED and turns the exit code to
// 3, so rows that are only for reference are added with pass true.
struct Row {
  std::string what, target, measured;
  bool pass;
};
std::vector<Row> g_rows;

void row(std::string what, std::string target, std::string measured, bool pass) {
  g_rows.push_back({std::move(what), std::move(target), std::move(measured), pass});
}

// The format must consume exactly one double. Results are cut at 63 characters, so longer table
// cells are joined from several calls.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// One song played through the player library (sequence 0, channel 2, tempo
// 100, cut after `max_calls` service calls). `onset`, when given, sees the
// service call of every opening of the speaker.
struct SongStream {
  using Onset = std::function<void(std::uint64_t call)>;

  // The limit is handed over in seconds, so 72,000 calls become 600. The tap is registered with
  // this object's address, so a SongStream with an onset callback must stay where it was built
  // while its engine renders.
  SongStream(const std::vector<std::uint8_t>& image, std::uint64_t max_calls, Onset onset = {})
      : onset_(std::move(onset)) {
    spkdrv::player::Settings s;
    s.channel = 2;
    s.limit = static_cast<double>(max_calls) / audio::kServiceHz;
    engine = std::make_unique<spkdrv::player::Engine>(image.data(), image.size(), s);
    stream.engine = engine.get();
    if (onset_) engine->set_speaker_tap(&SongStream::tap, this);
  }

  // Reports only the change from closed to open: further events with the speaker on, such as a new
  // pitch while it sounds, are not counted as onsets until an event with it off has come between.
  static void tap(void* self, const spkdrv::player::SpeakerEvent& e) {
    auto* song = static_cast<SongStream*>(self);
    if (e.on && !song->on_) song->onset_(song->engine->calls());
    song->on_ = e.on;
  }

  // Borrows the engine that the enclosing SongStream owns, so it is valid only as long as that
  // object lives.
  struct Reader {
    spkdrv::player::Engine* engine = nullptr;
    std::size_t read(float* out, std::size_t n) { return engine->render(out, n); }
    bool ended() const { return engine->finished(); }
    std::uint64_t calls() const { return engine->calls(); }
  };

  std::unique_ptr<spkdrv::player::Engine> engine;
  Reader stream;

 private:
  Onset onset_;
  bool on_ = false;
};

// Renders an XMID source through the whole path; `onsets` receives the
// service call of every opening of the speaker gate.
std::vector<float> render_source(const std::string& source, std::vector<std::uint64_t>* onsets = nullptr,
                                 double max_seconds = 600) {
  // The time limit becomes whole service calls, 120 a second, with any fraction dropped: the
  // default 600 s is 72,000 calls.
  const auto image = spkdrv::formats::assemble(source);
  SongStream song(image, static_cast<std::uint64_t>(max_seconds * audio::kServiceHz), [&](std::uint64_t call) {
    if (onsets != nullptr) onsets->push_back(call);
  });
  SongStream::Reader& stream = song.stream;
  std::vector<float> out, buf(4096);
  while (!stream.ended()) {
    const std::size_t got = stream.read(buf.data(), buf.size());
    // Only the first `got` samples are new; after a short read the rest of the buffer still holds
    // older ones.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return out;
}

// A count held on the simulated PC's timer for `seconds`, straight into the
// renderer.
std::vector<float> render_count(std::uint16_t count, double seconds) {
  struct Sink final : audio::LevelSink {
    audio::BandLimitedRenderer r;
    void level_change(std::uint64_t c, int l) override { r.level_change(c, l); }
  } sink;
  namespace port = audio::port;
  spkdrv::host::SimulatedPC pc;
  // Attached before the port writes so that the renderer hears the very first level change. The
  // sink is declared before the PC and therefore outlives it.
  pc.timer().attach(&sink);
  pc.port_out(port::kPitMode, 0xB6);
  // The 16-bit count goes through an 8-bit port, low byte first: 149 (0x0095) is written as 0x95,
  // then 0x00.
  pc.port_out(port::kPitChannel2, static_cast<std::uint8_t>(count & 0xFF));
  pc.port_out(port::kPitChannel2, static_cast<std::uint8_t>(count >> 8));
  pc.port_out(port::kSystemControl, 0x03);
  const auto n = static_cast<std::size_t>(seconds * kRate);
  // Runs the timer a hundredth of a second (about 480 samples) past the end. A step reaches 16
  // samples to either side of its edge, so edges just after the last wanted sample still shape it.
  pc.timer().advance(static_cast<std::uint64_t>(seconds * kPitClockHz) + kPitClockHz / 100);
  sink.r.finish();
  std::vector<float> out(n);
  sink.r.take(out.data(), n);
  return out;
}

// Rising zero crossings, interpolated, in [from, to).
std::vector<double> rising_crossings(const std::vector<float>& x, std::size_t from, std::size_t to) {
  std::vector<double> t;
  // The crossing is placed on the straight line between the two samples: -1 followed by 3 crosses
  // a quarter of the way along. The left sample is strictly negative and the right one is not, so
  // the divisor is never zero.
  for (std::size_t i = from + 1; i < to; ++i)
    if (x[i - 1] < 0 && x[i] >= 0) t.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  return t;
}

void bench_pitch() {
  const std::vector<float> x = render_source("form XMID\nevnt\nnote 1 69 100 1300\nwait 1320\nend\nendevnt\nendform\n");
  // Skips the first second, where the DC blocker is still settling, and stops at 10 s while the
  // note, 1,300 ticks or about 10.8 s long, is still held.
  const auto t = rising_crossings(x, kRate, 10 * kRate);
  // n crossings enclose n - 1 periods. Dividing by the time between the first and the last one
  // spreads the interpolation error of those two over some 3,960 periods.
  const double f = static_cast<double>(t.size() - 1) / (t.back() - t.front()) * kRate;
  const double want = static_cast<double>(kPitClockHz) / 2711;
  const double cents = 1200 * std::log2(f / want);
  row("pitch, note 69 held 9 s", "within 0.1 cent of 440.1250 Hz",
      fmt("%.6f Hz, ", f) + fmt("%+.5f cent", cents), std::abs(cents) < 0.1);
}

void bench_timing() {
  std::string src = "form XMID\nevnt\nwait 10\n";
  const int keys[] = {69, 81, 57, 93, 60, 100, 48, 72, 105, 64};
  // Onsets are 47 to 69 ticks apart and the notes last 9, which leaves at least 38 ticks (about
  // 0.3 s) of silence for the DC blocker to bring the output back near zero before the next edge.
  for (int i = 0; i < 40; ++i)
    src += "note 1 " + std::to_string(keys[i % 10]) + " 100 9\nwait " + std::to_string(47 + (i * 7) % 23) + "\n";
  src += "end\nendevnt\nendform\n";
  std::vector<std::uint64_t> onsets;
  const std::vector<float> x = render_source(src, &onsets);
  double worst = 0;
  for (const std::uint64_t call : onsets) {
    // The expected instant keeps its fraction of a sample, as the error to be measured is itself
    // smaller than one sample.
    const double at = static_cast<double>(service_clock(call)) * kRate / kPitClockHz;
    const auto i0 = static_cast<std::size_t>(at);
    // Onsets too near either end have no room for the windows below. They are left out of the
    // worst error but still count towards the 40 expected.
    if (i0 < 40 || i0 + 40 > x.size()) continue;
    // Twenty samples ahead lies outside the 16-sample reach of the band-limited step, so this is
    // the output before the edge. The edge is taken to be where the output has risen by half a
    // full step, 0.25 above it.
    const double base = x[i0 - 20];
    const double half = base + audio::kOutputGain / 2;
    double found = -1;
    for (std::size_t i = i0 - 6; i < i0 + 8; ++i)
      if (x[i] < half && x[i + 1] >= half) {
        found = static_cast<double>(i) + (half - x[i]) / (x[i + 1] - x[i]);
        break;
      }
    // An onset whose edge was not found counts as an enormous error, so a missing edge fails the
    // row instead of passing unnoticed.
    worst = std::max(worst, found < 0 ? 1e9 : std::abs(found - at));
  }
  row("timing, " + std::to_string(onsets.size()) + " onsets", "each within 1 sample of its service call",
      fmt("worst %.4f samples", worst), worst <= 1.0 && onsets.size() == 40);
}

// Power in 20 Hz-20 kHz away from the tone's harmonics, and the worst single
// spur, relative to the harmonics (Blackman-Harris window, 2^16 points).
void alias_row(const std::string& name, const std::vector<float>& x, std::size_t start, double f0) {
  // The window takes 65,536 samples from `start`, about 1.37 s, and `x` must reach that far. The
  // tone has to be steady throughout, or its changes would show up as power between the harmonics.
  constexpr std::size_t kN = 1 << 16;
  std::vector<double> in(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    const double a = 2 * M_PI * static_cast<double>(i) / (kN - 1);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    in[i] = w * x[start + i];
  }
  std::vector<fftw_complex> out(kN / 2 + 1);
  // FFTW_ESTIMATE plans without touching the arrays. The measuring planner modes overwrite them
  // and would destroy the input, which is already filled here.
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(kN), in.data(), out.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  const double bin_hz = static_cast<double>(kRate) / kN;
  double harm = 0, away = 0, peak_harm = 0, peak_spur = 0, spur_hz = 0;
  for (std::size_t k = 1; k <= kN / 2; ++k) {
    const double hz = static_cast<double>(k) * bin_hz;
    if (hz < 20 || hz > 20'000) continue;
    const double p = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    // Each bin is assigned to its nearest harmonic. Bins within 6 of it (about 4.4 Hz) count as
    // the tone, since the window spreads a pure tone over several bins. Below half of f0 the
    // nearest harmonic is number 0, so those bins always count as away.
    const double h = std::round(hz / f0);
    const bool near = h >= 1 && std::abs(hz - h * f0) <= 6 * bin_hz;
    if (near) {
      harm += p;
      peak_harm = std::max(peak_harm, p);
    } else {
      away += p;
      if (p > peak_spur) {
        peak_spur = p;
        spur_hz = hz;
      }
    }
  }
  // The first figure compares summed powers, the second the strongest single bins, so one narrow
  // spur cannot hide behind a low total. The values are squared magnitudes, hence 10 and not 20
  // times the logarithm.
  const double total_db = 10 * std::log10(away / harm);
  const double spur_db = 10 * std::log10(peak_spur / peak_harm);
  row("aliasing, " + name, "away from harmonics <= -70 dB, worst spur <= -75 dB",
      fmt("%.1f dB, ", total_db) + fmt("worst spur %.1f dB", spur_db) + fmt(" at %.0f Hz", spur_hz),
      total_db <= -70 && spur_db <= -75);
}

void bench_aliasing() {
  const std::string held = "form XMID\nevnt\nnote 1 KEY 100 400\nwait 420\nend\nendevnt\nendform\n";
  // Each key is paired with the timer count that its note is expected to use; the count gives the
  // exact fundamental from which alias_row() derives the harmonics.
  for (const auto& [key, count] : {std::pair{69, 2711}, std::pair{107, 301}}) {
    std::string s = held;
    s.replace(s.find("KEY"), 3, std::to_string(key));
    // The analysis starts half a second in, after the onset's transient, and ends near 1.87 s,
    // well inside the 400-tick note of about 3.3 s.
    const auto x = render_source(s);
    alias_row("note " + std::to_string(key) + fmt(" (%.1f Hz)", static_cast<double>(kPitClockHz) / count), x,
              kRate / 2, static_cast<double>(kPitClockHz) / count);
  }
  // The driver's table ends at note 107 and a bend up from there does not
  // move it (its upper neighbour is itself), so the 8 kHz tone is made on
  // the timer directly: count 149.
  const auto x = render_count(149, 3);
  alias_row(fmt("count 149 (%.1f Hz)", kPitClockHz / 149.0), x, kRate / 2, kPitClockHz / 149.0);
}

void bench_dc() {
  // The wait of 200 ticks gives 80,000 samples, enough for the silence window below, which ends at
  // sample 76,800.
  const auto x = render_source("form XMID\nevnt\nnote 1 60 100 60\nwait 200\nend\nendevnt\nendform\n");
  // The note ends at call 60 (0.5 s); one second later:
  const auto at = static_cast<std::size_t>(1.5 * kRate);
  double peak = 0;
  for (std::size_t i = at; i < at + kRate / 10; ++i) peak = std::max(peak, std::abs(static_cast<double>(x[i])));
  // The floor of 1e-12 (-240 dB) keeps the logarithm finite when the silence is made of exact
  // zeros; anything under -200 is printed as a bound instead of a figure.
  const double db = 20 * std::log10(std::max(peak, 1e-12));
  row("DC, 1 s after a note", "below -60 dBFS", db < -200 ? std::string("below -200 dBFS") : fmt("%.1f dBFS", db),
      db < -60);
  // Start and stop: nothing beyond the band-limited step of the level change.
  double start = 0, stop = 0;
  for (std::size_t i = 0; i < 100; ++i) start = std::max(start, std::abs(static_cast<double>(x[i])));
  // The clock of call 60 falls at sample 23,999.98 and is truncated to 23,999; the 50 samples on
  // either side take in the whole step all the same.
  const auto off = static_cast<std::size_t>(static_cast<double>(service_clock(60)) * kRate / kPitClockHz);
  for (std::size_t i = off - 50; i < off + 50; ++i) stop = std::max(stop, std::abs(static_cast<double>(x[i])));
  // Peaks are divided by the output gain, so 1 means a full step of the speaker level. The limit
  // of 1.1 corresponds to an output of 0.55.
  row("start and stop steps", "no larger than the level change (band-limited overshoot only)",
      fmt("start %.3f, ", start / audio::kOutputGain) + fmt("stop %.3f of one full step", stop / audio::kOutputGain),
      start / audio::kOutputGain < 1.1 && stop / audio::kOutputGain < 1.1);
}

// ---- a long song, as XMID source and as a standard MIDI file ----

struct Note {
  // `gap` runs from the start of this note to the start of the next one, so `gap` minus `ticks` is
  // the silence between them.
  int key, ticks, gap;
};

std::vector<Note> song(double minutes) {
  // The fixed seed gives the same notes on every run with one standard library. That lets
  // bench_speed() time identical work each time.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> key(48, 100), len(6, 40), rest(0, 12);
  std::vector<Note> notes;
  double t = 0;
  while (t < minutes * 60 * audio::kServiceHz) {
    Note n{key(rng), len(rng), 0};
    // The gap is never shorter than the note, so the notes never overlap, and the rest adds 0 to
    // 12 ticks of silence. The loop ends with the first note that reaches the wanted length, so
    // the song can run slightly over.
    n.gap = n.ticks + rest(rng);
    t += n.gap;
    notes.push_back(n);
  }
  return notes;
}

std::string song_source(const std::vector<Note>& notes) {
  std::string s = "form XMID\nevnt\n";
  for (const Note& n : notes)
    s += "note 1 " + std::to_string(n.key) + " 100 " + std::to_string(n.ticks) + "\nwait " + std::to_string(n.gap) +
         "\n";
  return s + "end\nendevnt\nendform\n";
}

void write_midi(const std::vector<Note>& notes, const std::string& path) {
  std::vector<std::uint8_t> trk;
  // Writes a MIDI variable-length number: seven bits a byte, highest group first, with the top bit
  // set on every byte but the last. The groups are collected lowest first and then written
  // backwards: 200 becomes 0x81 0x48. Five bytes are enough for any 32-bit value.
  auto vlq = [&](std::uint32_t v) {
    std::uint8_t b[5];
    int n = 0;
    do {
      b[n++] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 1) trk.push_back(static_cast<std::uint8_t>(b[--n] | 0x80));
    trk.push_back(b[0]);
  };
  // Tempo 500,000 us a quarter at 60 ticks a quarter: 120 ticks a second.
  vlq(0);
  trk.insert(trk.end(), {spkdrv::midi::kMeta, spkdrv::meta::kTempo, 0x03, 0x07, 0xA1, 0x20});
  vlq(0);
  trk.insert(trk.end(), {0xC1, 80});
  std::uint32_t pending = 0;
  for (const Note& n : notes) {
    vlq(pending);
    trk.insert(trk.end(), {0x91, static_cast<std::uint8_t>(n.key), 100});
    vlq(static_cast<std::uint32_t>(n.ticks));
    trk.insert(trk.end(), {0x81, static_cast<std::uint8_t>(n.key), 0});
    // MIDI times are counted from the event before. A note of 20 ticks with a gap of 25 is
    // released after 20, and the next one starts 5 later. The last remainder goes before the
    // end-of-track event, so the file keeps the song's full length.
    pending = static_cast<std::uint32_t>(n.gap - n.ticks);
  }
  vlq(pending);
  trk.insert(trk.end(), {spkdrv::midi::kMeta, spkdrv::meta::kEndOfTrack, 0x00});
  std::vector<std::uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 60, 'M', 'T', 'r', 'k'};
  // The chunk header needs the track's length, high byte first, so the events are gathered in full
  // before the file is put together.
  const auto len = static_cast<std::uint32_t>(trk.size());
  f.insert(f.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                     static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  f.insert(f.end(), trk.begin(), trk.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

// CPU time of the whole process, all threads included; time spent waiting is not in it, nor is
// that of child processes, which is why fluidsynth is measured in another way.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Renders the song into a sink (nothing, or a 16-bit WAV file); returns
// seconds of music.
double render_song(const std::vector<std::uint8_t>& image, const std::string& wav) {
  // A limit of 24 hours lies far beyond the songs made here, so they end by themselves and the
  // whole of each is timed.
  SongStream song(image, 24ull * 3600 * audio::kServiceHz);
  SongStream::Reader& stream = song.stream;
  SNDFILE* sf = nullptr;
  if (!wav.empty()) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    sf = sf_open(wav.c_str(), SFM_WRITE, &info);
  }
  std::vector<float> buf(4096);
  std::vector<std::int16_t> pcm(buf.size());
  double sink = 0;
  while (!stream.ended()) {
    const std::size_t got = stream.read(buf.data(), buf.size());
    if (sf != nullptr) {
      spkdrv::cli::to_pcm16(buf.data(), got, pcm.data());
      spkdrv::cli::write_pcm16(sf, true, pcm.data(), got);
    } else {
      sink += buf[0];
    }
  }
  if (sf != nullptr) sf_close(sf);
  if (sink == 12345.678) std::puts("");  // keep the loop's work observable
  return static_cast<double>(stream.calls()) / audio::kServiceHz;
}

void bench_speed(const std::string& fluidsynth, const std::string& soundfont) {
  const auto notes = song(10);
  const auto image = spkdrv::formats::assemble(song_source(notes));
  // The process id in the name keeps two benchmarks running at once from overwriting each other's
  // files.
  const std::string tmp = std::filesystem::temp_directory_path() / ("audio_bench_" + std::to_string(getpid()));
  double best = 1e9, best_file = 1e9, music = 0;
  // Best of several: other work on the machine only ever adds time.
  for (int i = 0; i < 7; ++i) {
    const double t0 = cpu_seconds();
    music = render_song(image, "");
    best = std::min(best, cpu_seconds() - t0);
    const double t1 = cpu_seconds();
    render_song(image, tmp + ".wav");
    best_file = std::min(best_file, cpu_seconds() - t1);
  }
  row("speed, " + fmt("%.0f s", music) + " sequence, samples only", ">= 5000x real time on one core",
      fmt("%.3f s CPU, ", best) + fmt("%.0fx", music / best), music / best >= 5000);
  row("speed, same, into a 16-bit WAV file", "(for reference)", fmt("%.3f s CPU, ", best_file) + fmt("%.0fx", music / best_file),
      true);
  // Without the program or the soundfont the comparison is left out, and its absence does not
  // affect the exit code.
  if (!fluidsynth.empty() && std::filesystem::exists(fluidsynth) && std::filesystem::exists(soundfont)) {
    write_midi(notes, tmp + ".mid");
    // CPU time of a fluidsynth run (all its threads), best of three.
    auto fluid = [&](const std::string& target, const std::string& type) {
      double best_fs = 1e9;
      for (int i = 0; i < 3; ++i) {
        const std::string cmd = fluidsynth + " -q -ni -T " + type + " -F " + target + " -r 48000 " + soundfont + " " +
                                tmp + ".mid >/dev/null 2>&1";
        rusage before{}, after{};
        // The children's usage is a running total over those already waited for. std::system()
        // waits for its command, so the difference of the two readings is this run alone, with the
        // shell that starts it.
        getrusage(RUSAGE_CHILDREN, &before);
        // A failed run gives -1, which the `> 0` tests in the rows below turn into a miss rather
        // than an impossibly fast time.
        if (std::system(cmd.c_str()) != 0) return -1.0;
        getrusage(RUSAGE_CHILDREN, &after);
        auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
        best_fs = std::min(best_fs, secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) -
                                        secs(before.ru_stime));
      }
      return best_fs;
    };
    double null_ours = 1e9;
    for (int i = 0; i < 7; ++i) {
      const double t0 = cpu_seconds();
      render_song(image, "/dev/null");
      null_ours = std::min(null_ours, cpu_seconds() - t0);
    }
    const double fs_file = fluid(tmp + "_fs.wav", "wav"), fs_null = fluid("/dev/null", "raw");
    row("against fluidsynth -F, both writing a 16-bit WAV file", ">= 50x faster",
        fmt("fluidsynth %.2f s CPU, ", fs_file) + fmt("spkdrv %.3f s: ", best_file) + fmt("%.0fx", fs_file / best_file),
        fs_file > 0 && fs_file / best_file >= 50);
    row("against fluidsynth -F, both writing to /dev/null", "(synthesis and conversion only)",
        fmt("fluidsynth %.2f s CPU, ", fs_null) + fmt("spkdrv %.3f s: ", null_ours) + fmt("%.0fx", fs_null / null_ours),
        fs_null > 0);
    // Setting AUDIO_BENCH_KEEP to any value leaves the MIDI file in place for a closer look.
    // Removing a file that does not exist is no error, so the clean-up also works after a failed
    // run.
    if (std::getenv("AUDIO_BENCH_KEEP") == nullptr) std::filesystem::remove(tmp + ".mid");
    std::filesystem::remove(tmp + "_fs.wav");
  }
  std::filesystem::remove(tmp + ".wav");
}

// Resident set size now, in KiB.
long resident_kib() {
  // Linux lists the figure as a line such as "VmRSS:   5120 kB"; the label is six characters long,
  // and strtol() skips the blanks after it and stops at the unit. Returns -1 if there is no such
  // line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// How far the resident size rises above its level before the render while a
// song of `minutes` renders (sampled every 100 reads, about 8 s of music).
long render_growth_kib(double minutes) {
  const auto image = spkdrv::formats::assemble(song_source(song(minutes)));
  const long before = resident_kib();
  // Starting from the level before the render means the growth returned is never negative, even if
  // the resident size shrinks meanwhile.
  long peak = before;
  SongStream song(image, 24ull * 3600 * audio::kServiceHz);
  SongStream::Reader& stream = song.stream;
  std::vector<float> buf(4096);
  for (std::uint64_t reads = 0; !stream.ended(); ++reads) {
    stream.read(buf.data(), buf.size());
    if (reads % 100 == 0) peak = std::max(peak, resident_kib());
  }
  return peak - before;
}

void bench_memory() {
  // Warm up once, so that one-time allocations (the step table, the
  // allocator's first arenas) do not count against the first song.
  render_growth_kib(0.2);
  // With --quick the 60-minute song is not rendered and the 10-minute figure takes its place. The
  // test allows the longest song 256 KiB more than the shortest, so small allocator differences do
  // not fail it.
  const long a = render_growth_kib(1), b = render_growth_kib(10), c = g_quick ? b : render_growth_kib(60);
  row("memory while rendering songs of 1 / 10 / 60 min", "flat in the song's length",
      "resident size grows by " + std::to_string(a) + " / " + std::to_string(b) + " / " + std::to_string(c) +
          " KiB (driver, host and song image included)",
      c <= a + 256);
}

}  // namespace

int main(int argc, char** argv) {
  std::string fluidsynth = "/usr/bin/fluidsynth", soundfont = "/usr/share/sounds/sf2/default-GM.sf2", only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that takes a value matches only if another argument follows it; given last, it
    // falls through to the usage message and exit code 1.
    if (a == "--quick") g_quick = true;
    else if (a == "--fluidsynth" && i + 1 < argc) fluidsynth = argv[++i];
    else if (a == "--soundfont" && i + 1 < argc) soundfont = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: audio_bench [--quick] [--only pitch|timing|aliasing|dc|speed|memory] [--fluidsynth PATH] [--soundfont SF2]\n");
      return 1;
    }
  }
  auto want = [&](const char* name) { return only.empty() || only == name; };
  if (want("pitch")) bench_pitch();
  if (want("timing")) bench_timing();
  if (want("aliasing")) bench_aliasing();
  if (want("dc")) bench_dc();
  if (want("speed")) bench_speed(fluidsynth, soundfont);
  if (want("memory")) bench_memory();
  std::printf("| measure | target | measured | |\n|---|---|---|---|\n");
  bool all = true;
  // The benchmarks only collect their rows, so the table comes out in one piece after all of them
  // have run. The exit code is 0 if each target was met and 3 if one was missed.
  for (const Row& r : g_rows) {
    std::printf("| %s | %s | %s | %s |\n", r.what.c_str(), r.target.c_str(), r.measured.c_str(), r.pass ? "ok" : "MISSED");
    all = all && r.pass;
  }
  return all ? 0 : 3;
}
