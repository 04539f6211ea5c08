/*
 * loader.h - a small loader of the spkdrv driver image, in freestanding C
 * (C99 or later, <stdint.h> only), for any host to compile in with loader.c.
 *
 * It checks spkdrv.rel against spkdrv.bin, copies the image to the memory
 * the host gives, adds the load address to every listed word, and finds and
 * checks the FunctionTable through the image's first word. A 32-bit x86
 * host then calls functions by number (spkdrv_call) or takes their entry
 * addresses once (spkdrv_entry), for example for the timer interrupt.
 *
 * The memory and the address the driver will run at are given apart, so
 * that a host that runs the image elsewhere (an emulator, a test on a 64-bit
 * machine) can load it too; a 32-bit host passes its memory's own address.
 * The image may also be rebased in place (memory == bin).
 *
 *   static uint8_t memory[32768] __attribute__((aligned(4096)));
 *   struct spkdrv_image image;
 *   int status = spkdrv_load(&image, memory, sizeof memory, (uint32_t)memory,
 *                            bin, bin_size, rel, rel_size);
 *   if (status != SPKDRV_LOADED) report(spkdrv_load_message(status));
 *   uint32_t result;
 *   spkdrv_call(&image, SPKDRV_DRV_INIT, 0, 0, &result);
 *
 * Like any freestanding C, the compiled loader may call memcpy and memset,
 * which the host provides.
 */
#ifndef SPKDRV_LOADER_H
#define SPKDRV_LOADER_H

#include <stdint.h>

#include "spkdrv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The load address must be a multiple of this (the code's own need). A
 * multiple of 4096 also puts the driver's state on pages of its own. */
#define SPKDRV_LOAD_ALIGN 16u

enum spkdrv_load_status {
  SPKDRV_LOADED = 0,
  SPKDRV_LOAD_NOT_REL,     /* the relocation file is too short or lacks the magic */
  SPKDRV_LOAD_VERSION,     /* a relocation file version this loader does not know */
  SPKDRV_LOAD_SIZE,        /* the relocation file was made for an image of another size */
  SPKDRV_LOAD_LAYOUT,      /* the state offset is no page inside the image, or the probe is outside the code */
  SPKDRV_LOAD_COUNT,       /* the relocation count does not match the file's length */
  SPKDRV_LOAD_OFFSET,      /* a relocation lies outside the image, or the offsets are not ascending */
  SPKDRV_LOAD_ROOM,        /* the memory is smaller than the image */
  SPKDRV_LOAD_BASE,        /* the load address is not aligned, or the image would wrap past 4 GiB */
  SPKDRV_LOAD_TABLE        /* no well-formed FunctionTable at the first word */
};

/* A loaded image. Addresses are as the driver sees them (base + offset). */
struct spkdrv_image {
  uint8_t* memory;    /* the image, as the host sees it */
  uint32_t base;      /* its load address */
  uint32_t size;      /* bytes */
  uint32_t state;     /* offset of the driver's state: code and constants below, writable data from here */
  uint32_t probe;     /* offset of the message probe (for tracing hosts) */
  uint32_t table;     /* address of the FunctionTable */
  uint32_t functions; /* number of functions in it */
};

/* Checks, copies and rebases the image into `memory` (room bytes) for load
 * address `base`, and fills `image`. Returns SPKDRV_LOADED or the first
 * fault found; the image is copied only after every relocation checked. */
int spkdrv_load(struct spkdrv_image* image, void* memory, uint32_t room, uint32_t base, const void* bin,
                uint32_t bin_size, const void* rel, uint32_t rel_size);

/* A short English text for a status. */
const char* spkdrv_load_message(int status);

/* The entry address of function `number`, or 0 when the table has none. */
uint32_t spkdrv_entry(const struct spkdrv_image* image, uint32_t number);

#if defined(__i386__) || defined(_M_IX86)
/* Calls function `number` with `count` (at most 4) argument words after the
 * leading word and stores its result. Returns 0, or -1 when the table has no
 * such function or count is above 4. */
int spkdrv_call(const struct spkdrv_image* image, uint32_t number, const uint32_t* args, uint32_t count,
                uint32_t* result);
#endif

#ifdef __cplusplus
}
#endif

#endif /* SPKDRV_LOADER_H */
