/*
 * The boot host: a minimal i386 machine owner that loads the driver image
 * the way any 32-bit flat-model host would (through image/loader.h), plays
 * the bundled tune on the PC speaker with drv_serve called from the timer
 * interrupt at 120 Hz, and powers the machine off at the end of the track.
 *
 * Steps: flat GDT, an IDT (IRQ 0 and the processor exceptions), the two PICs
 * remapped to vectors 0x20-0x2F with only IRQ 0 unmasked, PIT channel 0 at
 * 1193181 / 9943 Hz, then the driver, through image/loader.h: check, copy
 * and rebase the image, find the FunctionTable through its first word,
 * drv_init, seq_attach the tune, seq_play, and wait for seq_state to report
 * "done". The entries called from the timer interrupt and the main loop
 * are looked up once.
 *
 * Exit: ACPI power off through port 0x604; should that not stop the machine,
 * the isa-debug-exit port 0xF4 (exit status 33 = success, anything else a
 * fault). Progress goes to the debug console port 0xE9.
 */
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_host.h"
#include "image/loader.h"

#define PIT_DIVISOR_120HZ SPKDRV_BOOT_TIMER_DIVISOR
#define DEBUG_EXIT_PORT 0xF4
#define DEBUG_EXIT_DONE 0x10  /* qemu exits with (0x10 << 1) | 1 = 33 */
#define DEBUG_EXIT_FAULT 0x01 /* qemu exits with 3 */
#define ADLIB_INDEX 0x388
#define ADLIB_DATA 0x389
/* Half a second of silence after the end of the track. */
#define TAIL_TICKS SPKDRV_BOOT_TAIL_TICKS

extern const uint8_t image_bytes[], image_bytes_end[];
extern const uint8_t rel_bytes[], rel_bytes_end[];
extern const uint8_t tune_bytes[], tune_bytes_end[];
extern const uint32_t fault_stubs[32];
extern void irq0_entry(void);

/* ---- port access ---- */
static inline void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outw(uint16_t port, uint16_t v) { __asm__ volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

static void debug_text(const char* s) {
  while (*s != 0) outb(0xE9, (uint8_t)*s++);
}

static void debug_hex(uint32_t v) {
  char b[11] = "0x";
  for (int i = 0; i < 8; ++i) b[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
  b[10] = 0;
  debug_text(b);
}

static volatile uint32_t ticks;
static volatile int serving;

static void debug_exit(uint8_t code) {
  __asm__ volatile("cli");
  outb(DEBUG_EXIT_PORT, code);
  for (;;) __asm__ volatile("hlt");
}

/* ACPI soft off: sleep type 0 with SLP_EN in PM1a_CNT, which the firmware of
   the emulated PC puts at 0x604. The machine stops a little after the write,
   so the timer keeps running for a tenth of a second before the fallback. */
static void power_off(void) {
  serving = 0;
  outw(0x604, 0x2000);
  const uint32_t from = ticks;
  __asm__ volatile("sti");
  while (ticks - from < 12) __asm__ volatile("hlt");
  debug_exit(DEBUG_EXIT_DONE);
}

static void stop(const char* why) {
  debug_text("boot: ");
  debug_text(why);
  debug_text("\n");
  debug_exit(DEBUG_EXIT_FAULT);
}

void* memcpy(void* dst, const void* src, size_t n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  while (n-- > 0) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  uint8_t* d = dst;
  while (n-- > 0) *d++ = (uint8_t)c;
  return dst;
}

/* ---- descriptor tables ---- */
static uint64_t gdt[3] = {
    0,
    0x00CF9A000000FFFFull, /* 0x08: code, base 0, limit 4 GiB, ring 0 */
    0x00CF92000000FFFFull, /* 0x10: data, base 0, limit 4 GiB, ring 0 */
};

struct __attribute__((packed)) table_pointer {
  uint16_t limit;
  uint32_t base;
};

struct __attribute__((packed)) gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t zero;
  uint8_t type; /* 0x8E: present, ring 0, 32-bit interrupt gate */
  uint16_t offset_high;
};

static struct gate idt[256];

static void set_gate(unsigned vector, uint32_t handler) {
  idt[vector].offset_low = (uint16_t)handler;
  idt[vector].selector = 0x08;
  idt[vector].zero = 0;
  idt[vector].type = 0x8E;
  idt[vector].offset_high = (uint16_t)(handler >> 16);
}

static void load_tables(void) {
  struct table_pointer g = {sizeof gdt - 1, (uint32_t)gdt};
  __asm__ volatile(
      "lgdt %0\n\t"
      "ljmp $0x08, $1f\n"
      "1:\n\t"
      "movw $0x10, %%ax\n\t"
      "movw %%ax, %%ds\n\t"
      "movw %%ax, %%es\n\t"
      "movw %%ax, %%fs\n\t"
      "movw %%ax, %%gs\n\t"
      "movw %%ax, %%ss"
      :
      : "m"(g)
      : "eax", "memory");
  for (unsigned v = 0; v < 32; ++v) set_gate(v, fault_stubs[v]);
  /* Vectors 0x21-0x2F stay empty: their IRQs are masked. */
  set_gate(0x20, (uint32_t)irq0_entry);
  struct table_pointer i = {sizeof idt - 1, (uint32_t)idt};
  __asm__ volatile("lidt %0" : : "m"(i));
}

static void pic_remap(void) {
  outb(0x20, 0x11); /* ICW1: edge triggered, cascade, ICW4 follows */
  outb(0xA0, 0x11);
  outb(0x21, 0x20); /* ICW2: master at vector 0x20 */
  outb(0xA1, 0x28); /* slave at 0x28 */
  outb(0x21, 0x04); /* ICW3: slave on IRQ 2 */
  outb(0xA1, 0x02);
  outb(0x21, 0x01); /* ICW4: 8086 mode */
  outb(0xA1, 0x01);
  outb(0x21, 0xFE); /* only IRQ 0 */
  outb(0xA1, 0xFF);
}

static void pit_start(void) {
  outb(0x43, 0x34); /* channel 0, low then high byte, mode 2 (rate generator) */
  outb(0x40, (uint8_t)(PIT_DIVISOR_120HZ & 0xFF));
  outb(0x40, (uint8_t)(PIT_DIVISOR_120HZ >> 8));
}

/* ---- the driver, loaded through image/loader.h ---- */
static uint8_t driver_memory[64 * 1024] __attribute__((aligned(4096)));
static uint8_t sequence_state[SPKDRV_STATE_SIZE] __attribute__((aligned(4)));
static uint8_t indirect_values[128];
static uint8_t tune[4096] __attribute__((aligned(4)));

static spkdrv_fn0* fn_serve;
static spkdrv_fn1* fn_state;
static uint32_t handle = SPKDRV_NO_HANDLE;
static volatile uint32_t done_at;

static struct spkdrv_image driver;

static uint32_t find_function(uint32_t number) {
  const uint32_t entry = spkdrv_entry(&driver, number);
  if (entry == 0) stop("function missing from the FunctionTable");
  return entry;
}

static void load_driver(void) {
  const int status = spkdrv_load(&driver, driver_memory, sizeof driver_memory, (uint32_t)driver_memory, image_bytes,
                                 (uint32_t)(image_bytes_end - image_bytes), rel_bytes,
                                 (uint32_t)(rel_bytes_end - rel_bytes));
  if (status != SPKDRV_LOADED) stop(spkdrv_load_message(status));
}

void irq0_handler(void) {
  ++ticks;
  if (serving) fn_serve(0);
  outb(0x20, 0x20);
}

void fault_handler(uint32_t vector) {
  debug_text("boot: processor exception ");
  debug_hex(vector);
  debug_text("\n");
  debug_exit(DEBUG_EXIT_FAULT);
}

void boot_main(void) {
  load_tables();
  pic_remap();

  const uint32_t tune_size = (uint32_t)(tune_bytes_end - tune_bytes);
  if (tune_size > sizeof tune) stop("tune too large");
  memcpy(tune, tune_bytes, tune_size);

  load_driver();
  fn_serve = (spkdrv_fn0*)find_function(SPKDRV_DRV_SERVE);
  fn_state = (spkdrv_fn1*)find_function(SPKDRV_SEQ_STATE);
  uint32_t size = 0;
  if (spkdrv_call(&driver, SPKDRV_DRV_STATE_SIZE, 0, 0, &size) != 0 || size != SPKDRV_STATE_SIZE)
    stop("unexpected SequenceState size");

  /* The speaker is the only sound the driver makes; one write to the OPL2
     keeps a second audio voice of the emulator alive, so silences between
     notes are kept in a captured recording. */
  outb(ADLIB_INDEX, 0x01);
  (void)inb(ADLIB_INDEX);
  outb(ADLIB_DATA, 0x00);

  uint32_t ignored;
  if (spkdrv_call(&driver, SPKDRV_DRV_INIT, 0, 0, &ignored) != 0) stop("drv_init missing");
  const uint32_t attach[4] = {(uint32_t)tune, 0, (uint32_t)sequence_state, (uint32_t)indirect_values};
  if (spkdrv_call(&driver, SPKDRV_SEQ_ATTACH, attach, 4, &handle) != 0 || handle == SPKDRV_NO_HANDLE)
    stop("seq_attach refused the tune");
  if (spkdrv_call(&driver, SPKDRV_SEQ_PLAY, &handle, 1, &ignored) != 0) stop("seq_play missing");
  debug_text("boot: playing\n");

  serving = 1;
  pit_start();
  __asm__ volatile("sti");
  for (;;) {
    __asm__ volatile("hlt");
    if (done_at == 0 && fn_state(0, handle) == 2) done_at = ticks;
    if (done_at != 0 && ticks - done_at >= TAIL_TICKS) break;
  }
  debug_text("boot: end of track after ");
  debug_hex(done_at);
  debug_text(" ticks\n");
  power_off();
}
