/* Entry of the boot host: the multiboot (version 1) header, the stack, the
   interrupt entry stubs, and the driver image, its relocations and the tune
   embedded as data. */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00000003          /* page-aligned modules, memory info */

  .section .multiboot, "a"
  .p2align 2
  .long MB_MAGIC
  .long MB_FLAGS
  .long -(MB_MAGIC + MB_FLAGS)

  .section .bss
  .p2align 4
stack_bottom:
  .skip 65536
stack_top:

  .section .text
  .globl _start
_start:
  cli
  movl $stack_top, %esp
  cld
  call boot_main
1:
  cli
  hlt
  jmp 1b

/* IRQ 0: registers saved, the C handler run with interrupts disabled (the
   gate is an interrupt gate), end of interrupt sent by the handler. */
  .globl irq0_entry
irq0_entry:
  pushal
  cld
  call irq0_handler
  popal
  iret

/* Any other vector: a processor exception or an unexpected interrupt; the
   handler reports it and stops the machine. The vector is pushed so the
   handler can name it. */
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
fault_entry_\n:
  pushl $\n
  call fault_handler
  .endr

  .section .rodata
  .p2align 2
  .globl fault_stubs
fault_stubs:
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  .long fault_entry_\n
  .endr

/* The embedded files (the build passes their folder with -I). */
  .section .rodata
  .p2align 12
  .globl image_bytes, image_bytes_end, rel_bytes, rel_bytes_end, tune_bytes, tune_bytes_end
image_bytes:
  .incbin "spkdrv.bin"
image_bytes_end:
  .p2align 2
rel_bytes:
  .incbin "spkdrv.rel"
rel_bytes_end:
  .p2align 2
tune_bytes:
  .incbin "tune.xmi"
tune_bytes_end:
  .section .note.GNU-stack, "", @progbits
