/*
 * What the boot host (boot.c) and the check of its recording
 * (speaker_check.cpp) share: the divisor of PIT channel 0 that sets the
 * boot host's service rate (the timer clock / 9943, about 120 Hz), and the
 * service calls it goes on playing after the end of the track, so that the
 * last note-off is recorded before the machine stops.
 */
#ifndef SPKDRV_BOOT_HOST_H
#define SPKDRV_BOOT_HOST_H

#define SPKDRV_BOOT_TIMER_DIVISOR 9943u
#define SPKDRV_BOOT_TAIL_TICKS 60u

#endif
