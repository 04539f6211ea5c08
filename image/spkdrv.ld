/* Layout of the flat i386 driver image. SPKDRV_BASE (given with --defsym
   before -T) is the address the image is linked at; the image is linked at
   two bases and the words that differ must be exactly the relocations. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(__spkdrv_image_start)

SECTIONS
{
  . = SPKDRV_BASE;
  __spkdrv_image_start = .;

  /* First word, notice ended by 0x1A, FunctionTable ended by 0xFFFFFFFF. */
  .front : { KEEP(*(.spkdrv.front)) }

  .text : {
    *(.text .text.*)
    *(.rodata .rodata.*)
  }

  /* DriverDescriptor and its name list. */
  .descriptor : ALIGN(4) { KEEP(*(.spkdrv.descriptor)) }
  __spkdrv_code_end = .;

  /* Everything the driver writes starts on a page of its own, so no written
     byte shares a page with code. */
  .state : ALIGN(4096) {
    __spkdrv_state_start = .;
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
  }
  __spkdrv_image_end = .;

  /* Constructors would never run: the loader only copies and rebases. */
  .constructors : { *(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*) }
  ASSERT(SIZEOF(.constructors) == 0, "the driver image must need no constructors")

  /DISCARD/ : { *(.got) *(.got.plt) *(.igot.plt) *(.iplt) *(.rel.got) *(.rel.iplt) *(.eh_frame) *(.comment) *(.note .note.*) *(.group) }
}
