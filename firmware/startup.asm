; Start-up after every release of the 8051 from reset, and the main loop.
;
; Until CPUCS is written the core runs at its reset clock of 12 MHz; nothing
; before that point is timed.

        .module startup
        .include "config.inc"
        .include "fx2regs.inc"

        .globl  startup
        .globl  main_loop
        .globl  dispatch_request
        .globl  suspend_device
        .globl  sampling_loop

; Endpoint-register writes need a pause before the next access to the
; endpoint logic: ceil(1.5 * (IFCLK period / CLKOUT period + 1)) = 3 cycles
; with IFCLK and CLKOUT both at 48 MHz (TRM section 15.15).
        .macro  syncdelay
        nop
        nop
        nop
        .endm

        .area   CSEG (CODE)

startup:
        mov     sp, #STACK_BOTTOM - 1
        ; The core raises SUDAV for every SETUP, also for the requests it
        ; answers itself while the CPU is held, so the request that released
        ; the CPU is still flagged here; taken once interrupts are on, it would
        ; be dispatched as if it were new. Clear EXIF.4 first, then every
        ; USBIRQ source (write one to clear), as the handlers do (TRM section
        ; 4.5). This comes at the very start: the host's next request cannot arrive
        ; before the release request's status stage, and its SUDAV, set after
        ; this point, is kept for the dispatch.
        anl     EXIF, #0xEF
        mov     dptr, #USBIRQ
        mov     a, #0xFF
        movx    @dptr, a
        ; Clear internal RAM 0xFF down to 0x01; the loop ends with R0, which
        ; is byte 0x00, at zero, so all 256 bytes are cleared.
        clr     a
        mov     r0, #0xFF
1$:     mov     @r0, a
        djnz    r0, 1$
        mov     VAR_CAPTURE, #0
        clr     BIT_SUSPEND_REQUEST
        clr     BIT_REMOTE_WAKEUP
        clr     BIT_SETUP_PENDING

        ; 8051 clock 48 MHz: clock-speed field (bits 4:3) := 2, other bits kept.
        mov     dptr, #CPUCS
        movx    a, @dptr
        anl     a, #0xE7
        orl     a, #0x10
        movx    @dptr, a

        ; The CPU reset leaves the interface, endpoint and FIFO registers as
        ; the image before this one set them (the waveform image runs the
        ; engine with automatic commits), so they are all set here to what
        ; this image relies on: the engine stopped before ports mode is
        ; taken back, manual commits (EP6FIFOCFG.AUTOIN = 0, REVCTL 0) and
        ; endpoints 2, 4 and 8 at their power-on settings (TRM chapter 15).
        mov     dptr, #GPIFABORT
        mov     a, #0xFF
        movx    @dptr, a
        syncdelay

        ; Internal 48 MHz interface clock, not driven out; ports mode, so port
        ; B is a plain input port.
        mov     dptr, #IFCONFIG
        mov     a, #0xC0
        movx    @dptr, a
        syncdelay

        mov     dptr, #REVCTL
        clr     a
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP6FIFOCFG
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP2CFG
        mov     a, #0xA2
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP4CFG
        mov     a, #0xA0
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP8CFG
        mov     a, #0xE0
        movx    @dptr, a
        syncdelay

        ; Clear every pending endpoint interrupt request (write one to clear).
        ; The endpoint interrupt enables keep their reset value, none.
        mov     dptr, #EPIRQ
        movx    a, @dptr
        movx    @dptr, a

        ; Endpoint 6: valid, IN, bulk, 512 bytes; buffering field := quad.
        mov     dptr, #EP6CFG
        movx    a, @dptr
        anl     a, #0xFC
        movx    @dptr, a
        syncdelay

        ; Nothing an earlier image committed may reach the host as priming:
        ; endpoint 6 emptied with the host's tokens NAKed meanwhile (TRM
        ; chapter 15, FIFORESET).
        mov     dptr, #FIFORESET
        mov     a, #0x80
        movx    @dptr, a
        syncdelay
        mov     a, #0x86
        movx    @dptr, a
        syncdelay
        clr     a
        movx    @dptr, a
        syncdelay

        ; The chip's own I2C master at 400 kHz. Nothing else uses it; the
        ; probed bus is sampled on port B.
        mov     dptr, #I2CTL
        movx    a, @dptr
        orl     a, #0x01
        movx    @dptr, a

        ; Both autopointers enabled and advancing.
        mov     AUTOPTRSETUP, #0x07

        ; Priming: commit all four endpoint-6 buffers unwritten. The host
        ; drains these 2048 bytes after every start of the firmware. EP6BCH
        ; keeps 0x02 from here on, so the sampling loop commits a 512-byte
        ; packet with the single write of EP6BCL.
        mov     r7, #PRIMING_PACKETS
2$:     syncdelay
        mov     dptr, #EP6BCH
        mov     a, #>PACKET_SIZE
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP6BCL
        mov     a, #<PACKET_SIZE
        movx    @dptr, a
        syncdelay
        djnz    r7, 2$

        mov     IOD, #IOD_IDLE

        ; Interrupts: USB (INT2), resume, autovectoring for INT2 and INT4, and
        ; the USB sources setup data, setup token, suspend, bus reset and
        ; high-speed grant. Start of frame and EP0ACK stay off.
        setb    EUSB
        setb    ERESI
        mov     dptr, #INTSETUP
        movx    a, @dptr
        orl     a, #0x09
        movx    @dptr, a
        mov     dptr, #USBIE
        movx    a, @dptr
        orl     a, #(USB_SUDAV | USB_SUTOK | USB_SUSP | USB_URES | USB_HSGRANT)
        movx    @dptr, a
        setb    EA

        ; Stretch 0: every MOVX takes 2 cycles instead of the reset value's 3.
        ; The stretch applies to on-chip registers and endpoint buffers too
        ; (TRM chapter 15, CKCON), and the sampling loop's cycle sums rely on it.
        anl     CKCON, #0xF8

        clr     BIT_SUSPEND_REQUEST

main_loop:
        mov     a, VAR_CAPTURE
        jz      3$
        mov     IOD, #IOD_SAMPLING
        ljmp    sampling_loop           ; never returns
        ; The flag is cleared before the dispatch, not after it: the host may
        ; send its next SETUP as soon as the status stage is released, and a
        ; flag cleared after the dispatch would swallow that request. Set
        ; again during the dispatch, it is served on the next pass.
3$:     jnb     BIT_SETUP_PENDING, 4$
        clr     BIT_SETUP_PENDING
        lcall   dispatch_request
4$:     jnb     BIT_SUSPEND_REQUEST, main_loop
        clr     BIT_SUSPEND_REQUEST
        lcall   suspend_device
        sjmp    main_loop
