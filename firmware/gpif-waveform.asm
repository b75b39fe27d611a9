; GpifSampler: the waveform engine set up as master on the internal 48 MHz
; IFCLK, its FIFO-Read waveform (pins into endpoint 6), start and stop.
;
; The waveform (FIFO-Read, waveform 0; N = IFCLK periods per sample):
;
;   state  kind  length/branch        opcode      logic        duration
;   S0     NDP   N - 1                DATA        -            N - 1
;   S1     DP    FF ? S2 : S0         -           FF AND FF    1
;   S2     NDP   255                  GINT        -            255
;   S3     NDP   256 (written 0)      -           -            256
;   S4     NDP   256 (written 0)      -           -            256
;   S5     NDP   192                  -           -            192
;   S6     DP    FF ? S2 : S0         -           FF AND FF    1
;
; Streaming, S0 and S1 loop: one sample every N periods. FF (all four
; buffers committed, EP6GPIFFLGSEL = FF) is tested in S1, the state after the
; write, never in the state that writes. S2..S6 are the hold: 960 periods
; (HOLD_CYCLES), a multiple of every accepted N, so the samples after a hold
; stay on the grid of those before it and a hold of k loops skips exactly
; k * 960 / N samples. S2 raises GPIFWF once per loop; the interrupt counts
; the loops. The waveform never reaches the idle state, so the transaction
; count plays no part after the trigger; only GPIFABORT ends it.
; Descriptor layout, opcode and logic-function bits: TRM chapter 10 (GPIF).

        .module gpif_waveform
        .include "gpif-config.inc"
        .include "fx2regs.inc"

        .globl  waveform_setup
        .globl  waveform_start
        .globl  waveform_stop

        .area   CSEG (CODE)

; Interface, endpoint and waveform-memory set-up, once after reset.
; Uses A, DPTR, R6, R7.
waveform_setup:
        mov     dptr, #REVCTL
        mov     a, #0x03
        movx    @dptr, a
        syncdelay
        ; WORDWIDE resets to 1 in every EPxFIFOCFG; any one of them set would
        ; hand port D to the FIFO bus once the GPIF runs (TRM chapter 15,
        ; EPxFIFOCFG).
        clr     a
        mov     dptr, #EP2FIFOCFG
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP4FIFOCFG
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP6FIFOCFG
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP8FIFOCFG
        movx    @dptr, a
        syncdelay
        ; FD undriven while idle and CTL tri-stated, before the mode change
        ; hands those pins to the engine.
        mov     dptr, #GPIFIDLECS
        movx    @dptr, a
        mov     dptr, #GPIFCTLCFG
        mov     a, #CTL_CONFIG
        movx    @dptr, a
        mov     dptr, #GPIFIDLECTL
        mov     a, #CTL_OUTPUTS
        movx    @dptr, a
        ; Internal 48 MHz IFCLK, IFCLK pin not driven, GPIF internal master.
        mov     dptr, #IFCONFIG
        mov     a, #0xCA
        movx    @dptr, a
        syncdelay
        mov     dptr, #GPIFABORT
        mov     a, #0xFF
        movx    @dptr, a
        syncdelay
        clr     a
        mov     dptr, #GPIFREADYCFG
        movx    @dptr, a
        mov     dptr, #FLOWSTATE
        movx    @dptr, a
        mov     dptr, #GPIFWFSELECT     ; FIFORD: waveform 0
        mov     a, #0xE4
        movx    @dptr, a
        ; Endpoint 6 valid, IN, bulk, 512, quad; 2, 4 and 8 off.
        mov     dptr, #EP6CFG
        mov     a, #0xE0
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP2CFG
        clr     a
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP4CFG
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP8CFG
        movx    @dptr, a
        syncdelay
        ; FIFO flag for the waveform's decisions: FF; stop on the count only.
        mov     dptr, #EP6GPIFFLGSEL
        mov     a, #0x02
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP6GPIFPFSTOP
        clr     a
        movx    @dptr, a
        syncdelay
        ; Waveform memory: 0 from the template, 1..3 zero (undefined at reset).
        mov     dptr, #WAVEDATA
        mov     r7, #128
        mov     r6, #0
1$:     mov     a, r6
        cjne    a, #32, 2$
2$:     jnc     3$
        push    dpl
        push    dph
        mov     dptr, #waveform_template
        movc    a, @a+dptr
        pop     dph
        pop     dpl
        sjmp    4$
3$:     clr     a
4$:     movx    @dptr, a
        inc     dptr
        inc     r6
        djnz    r7, 1$
        ; GPIFWF interrupt on, both requests clear.
        mov     dptr, #GPIFIRQ
        mov     a, #0x03
        movx    @dptr, a
        syncdelay
        mov     dptr, #GPIFIE
        mov     a, #0x02
        movx    @dptr, a
        syncdelay
        ; Nothing an earlier image left in endpoint 6 may reach the host.
        ljmp    fifo_reset

; Starts sampling every R7 IFCLK periods (checked by the caller). The engine
; is idle and the FIFO empty (waveform_stop). The timer starts one
; instruction before the trigger, so a reading is never early.
; Uses A, DPTR.
waveform_start:
        mov     dptr, #WAVEDATA         ; S0 length
        mov     a, r7
        dec     a
        movx    @dptr, a
        ; Packets of 512 bytes at high speed, 64 at full speed (USBCS.HSM).
        mov     dptr, #USBCS
        movx    a, @dptr
        mov     dptr, #EP6AUTOINLENH
        jnb     acc.7, 5$
        mov     a, #>PACKET_SIZE
        movx    @dptr, a
        syncdelay
        inc     dptr
        mov     a, #<PACKET_SIZE
        sjmp    6$
5$:     mov     a, #>PACKET_SIZE_FULL_SPEED
        movx    @dptr, a
        syncdelay
        inc     dptr
        mov     a, #<PACKET_SIZE_FULL_SPEED
6$:     movx    @dptr, a
        syncdelay
        ; Transaction count 1: the loop never reaches idle, but a trigger
        ; with a count of 0 is not known to start at all.
        clr     a
        mov     dptr, #GPIFTCB3
        movx    @dptr, a
        syncdelay
        inc     dptr
        movx    @dptr, a
        syncdelay
        inc     dptr
        movx    @dptr, a
        syncdelay
        inc     dptr
        inc     a
        movx    @dptr, a
        syncdelay
        mov     TL0, #0
        mov     TH0, #0
        clr     TF0
        setb    TR0
        mov     GPIFTRIG, #0x06         ; FIFO-Read (RW = 1) into EP6
        ret

; Ends sampling: abort, wait until the engine is idle, stop the timer, and
; empty the FIFO with NAKALL held and AUTOIN off around the reset (TRM
; table C-1), so that a restart sends no stale bytes. DONE is waited for
; DONE_WAIT_OUTER x 256 passes of 9 cycles (mov 2, jb 4, djnz 3), about
; 3 ms; an engine still busy then is left alone, FIFO included, and carry
; is set. Carry clear: stopped.
; Uses A, DPTR, R5, R6.
waveform_stop:
        mov     dptr, #GPIFABORT
        mov     a, #0xFF
        movx    @dptr, a
        syncdelay
        mov     r5, #DONE_WAIT_OUTER
        mov     r6, #0
7$:     mov     a, GPIFTRIG
        jb      acc.7, 8$               ; DONE
        djnz    r6, 7$
        djnz    r5, 7$
        setb    c
        ret
8$:     clr     TR0
fifo_reset:
        mov     dptr, #FIFORESET
        mov     a, #0x80
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP6FIFOCFG
        clr     a
        movx    @dptr, a
        syncdelay
        mov     dptr, #FIFORESET
        mov     a, #0x86
        movx    @dptr, a
        syncdelay
        mov     dptr, #EP6FIFOCFG
        mov     a, #0x08                ; AUTOIN, 8 bits
        movx    @dptr, a
        syncdelay
        mov     dptr, #FIFORESET
        clr     a
        movx    @dptr, a
        syncdelay
        clr     c
        ret

; Waveform 0: LENGTH/BRANCH, OPCODE, OUTPUT and LOGIC FUNCTION rows of eight
; (S0..S6, then the reserved eighth byte, which the engine does not read).
; S0's length is rewritten by waveform_start.
waveform_template:
        .db     0x01, 0x10, 0xFF, 0x00, 0x00, 0xC0, 0x10, 0x07
        .db     0x02, 0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00
        .db     CTL_OUTPUTS, CTL_OUTPUTS, CTL_OUTPUTS, CTL_OUTPUTS
        .db     CTL_OUTPUTS, CTL_OUTPUTS, CTL_OUTPUTS, CTL_OUTPUTS
        .db     0x00, 0x36, 0x00, 0x00, 0x00, 0x00, 0x36, 0x3F
