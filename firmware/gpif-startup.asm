; GpifSampler: start-up after every release of the 8051 from reset, and the
; main loop.
;
; The pins are never driven: port B and port D keep OEB = OED = 0 (reset), the
; FIFO data bus is 8 bits wide (WORDWIDE cleared in all four EPxFIFOCFG before
; the interface leaves ports mode, so port D stays the 8051's), the GPIF does
; not drive FD while idle (GPIFIDLECS.IDLEDRV = 0) and only reads in its
; waveform, and CTL0..5 sit at CTL_LEVELS in every state and in idle.

        .module gpif_startup
        .include "gpif-config.inc"
        .include "fx2regs.inc"

        .globl  startup
        .globl  dispatch_request
        .globl  waveform_setup

        .area   CSEG (CODE)

startup:
        mov     sp, #STACK_BOTTOM - 1
        ; SUDAV is still set for the request that released the CPU (the core
        ; raises it for the requests it answers too): clear EXIF.4, then every
        ; USBIRQ source, before the USB interrupt is enabled (TRM section 4.5).
        anl     EXIF, #0xEF
        mov     dptr, #USBIRQ
        mov     a, #0xFF
        movx    @dptr, a
        clr     a
        mov     r0, #0xFF
1$:     mov     @r0, a
        djnz    r0, 1$

        ; 8051 clock 48 MHz: clock-speed field (bits 4:3) := 2.
        mov     dptr, #CPUCS
        movx    a, @dptr
        anl     a, #0xE7
        orl     a, #0x10
        movx    @dptr, a

        ; Stretch 0 (2-cycle MOVX) and timer 0 at CLKOUT/4: one tick per
        ; instruction cycle, 4 IFCLK periods (TRM, CKCON T0M).
        mov     CKCON, #0x08
        mov     TMOD, #0x01             ; timer 0: 16-bit counter

        lcall   waveform_setup          ; interface, FIFO, waveform memory

        ; Clear pending endpoint requests (write one to clear).
        mov     dptr, #EPIRQ
        movx    a, @dptr
        movx    @dptr, a

        ; Interrupts: timer 0, USB (INT2) and the waveform engine (INT4), both
        ; autovectored (INTSETUP: AV2EN, INT4SRC, AV4EN); USB sources setup
        ; data, setup token, bus reset, high-speed grant.
        setb    ET0
        setb    EUSB
        setb    EX4
        setb    ERESI
        mov     dptr, #INTSETUP
        mov     a, #0x0B
        movx    @dptr, a
        mov     dptr, #USBIE
        mov     a, #(USB_SUDAV | USB_SUTOK | USB_URES | USB_HSGRANT)
        movx    @dptr, a
        setb    EA

; The hold record closes once the host has taken a packet: EP2468STAT.EP6F
; (bit 5) clear means the waveform leaves its hold at the end of the loop it
; is in. The interrupt of that loop, if still pending, is taken right after
; the read below (one instruction runs between interrupts), so it counts in
; this record before the bit is cleared.
main_loop:
        jnb     BIT_HOLDING, 2$
        mov     a, EP2468STAT
        jb      acc.5, 2$
        clr     BIT_HOLDING
        anl     STATUS_FLAGS, #~STATUS_HOLDING
2$:     jnb     BIT_SETUP_PENDING, main_loop
        clr     BIT_SETUP_PENDING
        lcall   dispatch_request
        sjmp    main_loop
