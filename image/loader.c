/* The loader of the driver image; see loader.h. */
#include "loader.h"

#define PAGE 4096u

/* Reads byte by byte, so the result depends on neither the host's byte order nor the alignment of
   p. */
static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* True when `n` bytes at offset `at` lie inside the first `limit` bytes. */
static int inside(uint32_t at, uint32_t n, uint32_t limit) { return at <= limit && limit - at >= n; }

/* Runs before the load writes anything. The length test comes first because the header reads after
   it rely on it. */
static int check_rel(const uint8_t* r, uint32_t rel_size, uint32_t bin_size) {
  uint32_t i, count, size, state, next;
  if (rel_size < SPKDRV_REL_HEADER_BYTES) return SPKDRV_LOAD_NOT_REL;
  for (i = 0; i < 4; ++i)
    if (r[i] != (uint8_t)spkdrv_rel_magic[i]) return SPKDRV_LOAD_NOT_REL;
  if (le32(r + SPKDRV_REL_VERSION_AT) != SPKDRV_REL_VERSION) return SPKDRV_LOAD_VERSION;
  size = le32(r + SPKDRV_REL_SIZE_AT);
  if (size != bin_size) return SPKDRV_LOAD_SIZE;
  state = le32(r + SPKDRV_REL_STATE_AT);
  /* Zero is a multiple of PAGE and needs its own test. A state offset equal to the size passes. An
     accepted image is therefore at least 4096 bytes, so its first word exists. */
  if (state % PAGE != 0 || state == 0 || state > size || le32(r + SPKDRV_REL_PROBE_AT) >= state)
    return SPKDRV_LOAD_LAYOUT;
  count = le32(r + SPKDRV_REL_COUNT_AT);
  /* Divides the length instead of multiplying the count, which could wrap: 0x40000001 * 4 is 4 in
     32 bits. */
  if ((rel_size - SPKDRV_REL_HEADER_BYTES) % 4 != 0 || (rel_size - SPKDRV_REL_HEADER_BYTES) / 4 != count)
    return SPKDRV_LOAD_COUNT;
  next = 0;
  for (i = 0; i < count; ++i) {
    const uint32_t off = le32(r + SPKDRV_REL_HEADER_BYTES + 4 * i);
    /* Comparing with the end of the previous word refuses duplicates and overlaps too: after
       offset 8, next is 12, so 10 fails. */
    if (off < next || !inside(off, 4, size)) return SPKDRV_LOAD_OFFSET;
    next = off + 4;
  }
  return SPKDRV_LOADED;
}

/* Walks the table at image->table (an address): pairs of (number, entry),
 * each entry inside the code, ended by SPKDRV_TABLE_END within
 * SPKDRV_FUNCTION_COUNT pairs, all of it below the state. Returns the number
 * of functions, or -1. */
static int32_t count_functions(const struct spkdrv_image* image) {
  uint32_t at, n;
  if (image->table < image->base) return -1;
  at = image->table - image->base;
  /* The bound is inclusive so that a table with the full number of functions still gets a pass to
     find its end mark. */
  for (n = 0; n <= SPKDRV_FUNCTION_COUNT; ++n, at += 8) {
    uint32_t entry;
    if (!inside(at, 4, image->state)) return -1;
    if (le32(image->memory + at) == SPKDRV_TABLE_END) return (int32_t)n;
    if (!inside(at, 8, image->state)) return -1;
    entry = le32(image->memory + at + 4);
    /* The first comparison keeps the subtraction from wrapping for an entry below the base. */
    if (entry < image->base || entry - image->base >= image->state) return -1;
  }
  return -1;
}

int spkdrv_load(struct spkdrv_image* image, void* memory, uint32_t room, uint32_t base, const void* bin,
                uint32_t bin_size, const void* rel, uint32_t rel_size) {
  const uint8_t* r = (const uint8_t*)rel;
  const uint8_t* from = (const uint8_t*)bin;
  uint8_t* to = (uint8_t*)memory;
  uint32_t i, count;
  int32_t functions;
  int status = check_rel(r, rel_size, bin_size);
  if (status != SPKDRV_LOADED) return status;
  if (room < bin_size) return SPKDRV_LOAD_ROOM;
  /* The address just past the image must also fit in 32 bits: size 0x10000 at base 0xFFFF0000 is
     refused. */
  if (base % SPKDRV_LOAD_ALIGN != 0 || base > UINT32_MAX - bin_size) return SPKDRV_LOAD_BASE;

  if (to != from)
    for (i = 0; i < bin_size; ++i) to[i] = from[i];
  count = le32(r + SPKDRV_REL_COUNT_AT);
  for (i = 0; i < count; ++i) {
    uint8_t* word = to + le32(r + SPKDRV_REL_HEADER_BYTES + 4 * i);
    /* Listed words hold offsets from the image start: 0x120 at base 0x10000 becomes 0x10120.
       Loading the same bytes in place a second time would add the base twice. */
    put_le32(word, le32(word) + base);
  }

  image->memory = to;
  image->base = base;
  image->size = bin_size;
  image->state = le32(r + SPKDRV_REL_STATE_AT);
  image->probe = le32(r + SPKDRV_REL_PROBE_AT);
  /* Read after rebasing, because count_functions() expects an address, not an offset. */
  image->table = le32(to);
  functions = count_functions(image);
  /* By now the memory is rebased and the other fields are filled, but `functions` is not set, so
     the image must not be used after this status. */
  if (functions < 0) return SPKDRV_LOAD_TABLE;
  image->functions = (uint32_t)functions;
  return SPKDRV_LOADED;
}

const char* spkdrv_load_message(int status) {
  switch (status) {
    case SPKDRV_LOADED: return "loaded";
    case SPKDRV_LOAD_NOT_REL: return "not a relocation file";
    case SPKDRV_LOAD_VERSION: return "unknown version of the relocation file";
    case SPKDRV_LOAD_SIZE: return "the relocation file was made for an image of another size";
    case SPKDRV_LOAD_LAYOUT: return "the state offset is not a page inside the image, or the probe lies outside the code";
    case SPKDRV_LOAD_COUNT: return "the relocation count does not match the file's length";
    case SPKDRV_LOAD_OFFSET: return "a relocation lies outside the image or out of order";
    case SPKDRV_LOAD_ROOM: return "the memory is smaller than the image";
    case SPKDRV_LOAD_BASE: return "the load address is not aligned or the image would wrap past 4 GiB";
    case SPKDRV_LOAD_TABLE: return "no well-formed FunctionTable at the image's first word";
    default: return "unknown status";
  }
}

/* Searches in table order without bounds checks, relying on the count that spkdrv_load() verified.
   The first match wins. */
uint32_t spkdrv_entry(const struct spkdrv_image* image, uint32_t number) {
  const uint8_t* at = image->memory + (image->table - image->base);
  uint32_t n;
  for (n = 0; n < image->functions; ++n, at += 8)
    if (le32(at) == number) return le32(at + 4);
  return 0;
}

#if defined(__i386__) || defined(_M_IX86)
int spkdrv_call(const struct spkdrv_image* image, uint32_t number, const uint32_t* args, uint32_t count,
                uint32_t* result) {
  uint32_t a[4] = {0, 0, 0, 0};
  uint32_t i;
  const uint32_t entry = spkdrv_entry(image, number);
  /* On refusal *result is left untouched. With a count of 0, args is never read and may be null. */
  if (entry == 0 || count > 4) return -1;
  for (i = 0; i < count; ++i) a[i] = args[i];
  /* cdecl, caller cleans: the words a function does not take are ignored. */
  *result = ((spkdrv_fn4*)(uintptr_t)entry)(0, a[0], a[1], a[2], a[3]);
  return 0;
}
#endif
