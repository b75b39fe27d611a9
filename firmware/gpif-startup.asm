; GpifSampler: start-up after every release of the 8051 from reset, and the
; main loop.
;
; The pins are never driven: port B and port D keep OEB = OED = 0 (reset), the
; FIFO data bus is 8 bits wide (WORDWIDE cleared in all four EPxFIFOCFG before
; the interface leaves ports mode, so port D stays the 8051's), the GPIF does
; not drive FD while idle (GPIFIDLECS.IDLEDRV = 0) and only reads in its
; waveform, and CTL0..5 are tri-stated in every state and in idle.

        .module gpif_startup
        .include "gpif-config.inc"
        .include "fx2regs.inc"

        .globl  startup
        .globl  dispatch_request
        .globl  waveform_setup
        .globl  stop_streaming
        .globl  suspend_device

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

        ; Both autopointers on and advancing; the status copy walks EP0BUF
        ; with autopointer 2.
        mov     AUTOPTRSETUP, #0x07

        lcall   waveform_setup          ; interface, FIFO, waveform memory

        ; Clear pending endpoint requests (write one to clear).
        mov     dptr, #EPIRQ
        movx    a, @dptr
        movx    @dptr, a

        ; Interrupts: timer 0, USB (INT2) and the waveform engine (INT4), both
        ; autovectored (INTSETUP: AV2EN, INT4SRC, AV4EN); USB sources setup
        ; data, setup token, suspend, bus reset, high-speed grant.
        setb    ET0
        setb    EUSB
        setb    EX4
        setb    ERESI
        mov     dptr, #INTSETUP
        mov     a, #0x0B
        movx    @dptr, a
        mov     dptr, #USBIE
        mov     a, #(USB_SUDAV | USB_SUTOK | USB_SUSP | USB_URES | USB_HSGRANT)
        movx    @dptr, a
        setb    EA

; A bus reset or a suspend ends sampling first: the host that reset the bus
; starts afresh, and a suspended probe must not keep the engine running
; (USB 2.0 section 7.2.3 limits its current). The reset is acted on before a
; request flagged with it, so a start sent after the reset is not undone.
;
; The hold record closes once the host has taken a packet: EP2468STAT.EP6F
; (bit 5) clear means the waveform leaves its hold at the end of the loop it
; is in. The interrupt of that loop, if still pending, is taken right after
; the read below (one instruction runs between interrupts), so it counts in
; this record before the bit is cleared.
main_loop:
        jnb     BIT_BUS_RESET, 1$
        clr     BIT_BUS_RESET
        lcall   stop_streaming
1$:     jnb     BIT_HOLDING, 2$
        mov     a, EP2468STAT
        jb      acc.5, 2$
        clr     BIT_HOLDING
        anl     STATUS_FLAGS, #~STATUS_HOLDING
2$:     jnb     BIT_SUSPEND_REQUEST, 3$
        clr     BIT_SUSPEND_REQUEST
        lcall   stop_streaming
        lcall   suspend_device
3$:     jnb     BIT_SETUP_PENDING, main_loop
        jb      BIT_BUS_RESET, main_loop
        clr     BIT_SETUP_PENDING
        lcall   dispatch_request
        sjmp    main_loop
