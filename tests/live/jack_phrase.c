/* A JACK test client: plays a phrase into a MIDI input port at exact frames
 * and records an audio output port from the phrase's first frame on.
 *
 *   jack_phrase MIDI_IN AUDIO_OUT EVENTS FRAMES OUT.f32
 *
 * EVENTS holds one MIDI message a line: "FRAME STATUS DATA1 DATA2" (decimal),
 * FRAME counted from the start of the phrase, in ascending order. Two
 * clients (a sender and a recorder) keep the graph free of cycles, so that
 * what the tested port makes in a period is recorded in that period.
 * OUT.f32 gets FRAMES raw float samples. Exit status 1 on any fault; 3 when
 * the server reported xruns while recording (the recording then has gaps)
 * or dropped one of the clients. With JACK_PHRASE_FREEWHEEL=1 the server
 * runs in freewheel mode meanwhile.
 *
 * The whole run has a time limit (JACK_PHRASE_LIMIT seconds, 60 when
 * unset): a server that stalls, in any call to it or while recording,
 * ends the client with status 1 and a message naming the step it was in,
 * instead of leaving the test waiting. The limit is a safety net far above
 * a normal run's second or two. */
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct event {
  uint64_t frame;
  unsigned char bytes[3];
};

static struct event events[4096];
static size_t event_count;
static float* recording;
static uint64_t frames_wanted;
static jack_port_t *midi_out, *audio_in;
static jack_client_t *sender, *recorder;
/* The absolute frame where the phrase starts; 0 until the sender picks it. */
static _Atomic uint64_t start_frame;
static atomic_bool armed;
static _Atomic uint64_t recorded;
static size_t next_event;
/* Graph reorders seen by the recorder, and sender periods since arming was asked. */
static atomic_int reorders;
static atomic_bool arm_wanted;
static _Atomic uint64_t cycles_waited;
/* Periods after the last reorder before the phrase starts: the server
 * applies a new order of the clients a few periods after it tells them. */
#define SETTLE_PERIODS 64

/* The step the client is in, for the message when the time limit ends it. */
static const char* const steps[] = {
    "opening the clients",  "connecting the ports", "waiting for the graph",
    "recording the phrase", "closing the clients",
};
static volatile sig_atomic_t step;
static unsigned limit_seconds = 60;

static void on_time_limit(int sig) {
  (void)sig;
  /* Only async-signal-safe calls: the server may hold any lock of the library. */
  static const char head[] = "jack_phrase: the JACK server made no progress within the time limit while ";
  const char* what = steps[step];
  /* The frames recorded so far, in decimal, written backwards. */
  char count[48];
  char* at = count + sizeof count;
  *--at = '\n';
  *--at = ')';
  for (uint64_t n = atomic_load(&recorded);; n /= 10) {
    *--at = (char)('0' + n % 10);
    if (n < 10) break;
  }
  static const char mid[] = " (frames recorded: ";
  if (write(2, head, sizeof head - 1) < 0 || write(2, what, strlen(what)) < 0 || write(2, mid, sizeof mid - 1) < 0 ||
      write(2, at, (size_t)(count + sizeof count - at)) < 0)
    _exit(1);
  _exit(1);
}

static atomic_int xruns;
static int on_xrun(void* arg) {
  (void)arg;
  if (atomic_load(&start_frame) != 0 && atomic_load(&recorded) < frames_wanted) atomic_fetch_add(&xruns, 1);
  return 0;
}

/* The server dropped a client of ours (late beyond its timeout on a busy
 * machine): the recording cannot finish. */
static atomic_bool dropped;
static void on_shutdown(void* arg) {
  (void)arg;
  atomic_store(&dropped, 1);
}

static int graph_order(void* arg) {
  (void)arg;
  atomic_fetch_add(&reorders, 1);
  atomic_store(&cycles_waited, 0);
  return 0;
}

static int send_process(jack_nframes_t n, void* arg) {
  (void)arg;
  void* buf = jack_port_get_buffer(midi_out, n);
  jack_midi_clear_buffer(buf);
  const uint64_t now = jack_last_frame_time(sender);
  if (atomic_load(&arm_wanted) && !atomic_load(&armed) && atomic_fetch_add(&cycles_waited, 1) >= SETTLE_PERIODS)
    atomic_store(&armed, 1);
  if (!atomic_load(&armed)) return 0;
  uint64_t start = atomic_load(&start_frame);
  if (start == 0) {
    /* Two periods ahead, so the recorder sees the start in every order. */
    start = now + 2 * (uint64_t)n;
    atomic_store(&start_frame, start);
  }
  while (next_event < event_count && start + events[next_event].frame < now + n) {
    const uint64_t at = start + events[next_event].frame;
    const jack_nframes_t offset = at < now ? 0 : (jack_nframes_t)(at - now);
    if (jack_midi_event_write(buf, offset, events[next_event].bytes, 3) != 0) return 0;
    ++next_event;
  }
  return 0;
}

static int record_process(jack_nframes_t n, void* arg) {
  (void)arg;
  const float* in = jack_port_get_buffer(audio_in, n);
  const uint64_t start = atomic_load(&start_frame);
  const uint64_t now = jack_last_frame_time(recorder);
  if (start == 0 || now + n <= start) return 0;
  for (jack_nframes_t i = 0; i < n; ++i) {
    const uint64_t at = now + i;
    if (at < start || at - start >= frames_wanted) continue;
    recording[at - start] = in[i];
    if (at - start + 1 > atomic_load(&recorded)) atomic_store(&recorded, at - start + 1);
  }
  return 0;
}

static jack_client_t* open_client(const char* name) {
  jack_status_t status;
  jack_client_t* c = jack_client_open(name, JackNoStartServer, &status);
  if (c == NULL) {
    fprintf(stderr, "jack_phrase: cannot open the client %s (status 0x%x)\n", name, (unsigned)status);
    exit(1);
  }
  return c;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: jack_phrase MIDI_IN AUDIO_OUT EVENTS FRAMES OUT.f32\n");
    return 1;
  }
  FILE* ev = fopen(argv[3], "r");
  if (ev == NULL) {
    perror(argv[3]);
    return 1;
  }
  unsigned long long frame;
  unsigned s, d1, d2;
  while (event_count < sizeof events / sizeof events[0] && fscanf(ev, "%llu %u %u %u", &frame, &s, &d1, &d2) == 4) {
    events[event_count].frame = frame;
    events[event_count].bytes[0] = (unsigned char)s;
    events[event_count].bytes[1] = (unsigned char)d1;
    events[event_count].bytes[2] = (unsigned char)d2;
    ++event_count;
  }
  fclose(ev);
  frames_wanted = strtoull(argv[4], NULL, 10);
  recording = calloc(frames_wanted, sizeof(float));
  if (recording == NULL || frames_wanted == 0) return 1;
  const char* limit = getenv("JACK_PHRASE_LIMIT");
  if (limit != NULL) {
    char* end;
    const unsigned long seconds = strtoul(limit, &end, 10);
    if (*limit == '\0' || *end != '\0' || seconds == 0 || seconds > 3600) {
      fprintf(stderr, "jack_phrase: JACK_PHRASE_LIMIT must be 1 to 3600 seconds\n");
      return 1;
    }
    limit_seconds = (unsigned)seconds;
  }
  signal(SIGALRM, on_time_limit);
  alarm(limit_seconds);

  sender = open_client("phrase_send");
  recorder = open_client("phrase_record");
  midi_out = jack_port_register(sender, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  audio_in = jack_port_register(recorder, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (midi_out == NULL || audio_in == NULL) return 1;
  jack_set_process_callback(sender, send_process, NULL);
  jack_set_process_callback(recorder, record_process, NULL);
  jack_set_graph_order_callback(recorder, graph_order, NULL);
  jack_set_xrun_callback(recorder, on_xrun, NULL);
  jack_on_shutdown(sender, on_shutdown, NULL);
  jack_on_shutdown(recorder, on_shutdown, NULL);
  step = 1;
  if (jack_activate(sender) != 0 || jack_activate(recorder) != 0) return 1;
  if (jack_connect(sender, jack_port_name(midi_out), argv[1]) != 0 ||
      jack_connect(recorder, argv[2], jack_port_name(audio_in)) != 0) {
    fprintf(stderr, "jack_phrase: cannot connect to %s and %s\n", argv[1], argv[2]);
    return 1;
  }
  /* The phrase starts once the graph has been reordered for the new
   * connections and has stayed so for SETTLE_PERIODS periods. */
  step = 2;
  for (int waited = 0; atomic_load(&reorders) == 0 && waited < 1000; ++waited) usleep(10000);
  atomic_store(&arm_wanted, 1);
  step = 3;
  /* JACK_PHRASE_FREEWHEEL=1: the server runs the periods one after the
   * other without waiting for the clock, so none can be late. */
  const char* freewheel = getenv("JACK_PHRASE_FREEWHEEL");
  const int wheel = freewheel != NULL && strcmp(freewheel, "1") == 0;
  if (wheel && jack_set_freewheel(sender, 1) != 0) return 1;
  /* Done when the last frame is in, or at the time limit. */
  while (atomic_load(&recorded) < frames_wanted) {
    if (atomic_load(&dropped)) {
      fprintf(stderr, "jack_phrase: the server dropped the client while recording\n");
      return 3;
    }
    usleep(10000);
  }
  step = 4;
  if (wheel) jack_set_freewheel(sender, 0);
  jack_deactivate(sender);
  jack_deactivate(recorder);
  /* A period the server could not finish in time leaves a gap in the recording. */
  if (atomic_load(&xruns) > 0) fprintf(stderr, "jack_phrase: %d xruns while recording\n", atomic_load(&xruns));
  jack_client_close(sender);
  jack_client_close(recorder);
  alarm(0);
  FILE* out = fopen(argv[5], "wb");
  if (out == NULL || fwrite(recording, sizeof(float), frames_wanted, out) != frames_wanted || fclose(out) != 0) {
    perror(argv[5]);
    return 1;
  }
  free(recording);
  return atomic_load(&xruns) > 0 ? 3 : 0;
}
