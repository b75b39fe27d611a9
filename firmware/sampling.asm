; The sampling loop: one read of port B every 13 instruction cycles, streamed
; as 512-byte packets on endpoint 6. It never returns; only a reset of the
; 8051 ends it.
;
; Cycle counts are the FX2LP's (4 clocks per cycle, 12 MHz at the 48 MHz CPU
; clock, MOVX 2 cycles at CKCON stretch 0):
;   mov a,IOB 2   movx @dptr,a 2   nop 1   djnz Rn 3   dec Rn 1
;   mov direct,Rn 2   clr a 1   sjmp 3
;
; Packets, counted in samples:
;   first:  inner_first 256, reload_a, inner_a 254, commit        = 512
;   later:  reload_b, inner_b 254, closing, reload_a, inner_a 254,
;           commit                                                 = 512
;
; Registers for the whole loop (handlers touch none of them):
;   R1 0xF8 autopointer high byte    R3 0x7B  XAUTODAT1 low byte
;   R2 loop counter                  R4 0x99  EP6BCL low byte
;   DPTR 0xE67B (XAUTODAT1), switched to 0xE699 (EP6BCL) for one write.
; XAUTODAT1 and EP6BCL share the page 0xE6, so a commit only swaps DPL.
; EP6BCH holds 0x02 since priming, so writing 0 to EP6BCL commits 512 bytes.
;
; Every store through XAUTODAT1 writes the next byte of the endpoint-6 window
; at 0xF800 and advances autopointer 1. After 512 stores its low byte has
; wrapped to 0x00 by itself and only the high byte (then 0xFA) is reset.

        .module sampling
        .include "config.inc"
        .include "fx2regs.inc"

        .globl  sampling_loop
        ; Exported so that the linker's symbol table (.map, .noi) shows where
        ; each path starts.
        .globl  inner_first, reload_a, inner_a, commit, reload_b, inner_b
        .globl  closing

        .macro  idle1
        nop
        .endm
        .macro  idle6
        nop
        nop
        nop
        nop
        nop
        nop
        .endm

        .area   CSEG (CODE)

sampling_loop:
        mov     AUTOPTRL1, #0x00
        mov     AUTOPTRH1, #0xF8
        mov     r1, #0xF8
        mov     r2, #0                  ; 0 counts 256 passes
        mov     r3, #<XAUTODAT1
        mov     r4, #<EP6BCL
        mov     dph, #>XAUTODAT1
        mov     dpl, r3

; ordinary sample: 2 + 2 + 6 + 3 = 13
inner_first:
        mov     a, IOB                  ; 2
        movx    @dptr, a                ; 2
        idle6                           ; 6
        djnz    r2, inner_first         ; 3

; counter reload: 2 + 2 + 7 + 1 + 1 = 13; R2 goes from 0 to 254
reload_a:
        mov     a, IOB                  ; 2
        movx    @dptr, a                ; 2
        idle6                           ; 6
        idle1                           ; 1
        dec     r2                      ; 1
        dec     r2                      ; 1

; ordinary sample: 2 + 2 + 6 + 3 = 13
inner_a:
        mov     a, IOB                  ; 2
        movx    @dptr, a                ; 2
        idle6                           ; 6
        djnz    r2, inner_a             ; 3

; packet commit: 2 + 2 + 2 + 1 + 2 + 2 + 2 = 13
commit:
        mov     a, IOB                  ; 2
        movx    @dptr, a                ; 2   the packet's 512th sample
        mov     dpl, r4                 ; 2   DPTR = EP6BCL
        clr     a                       ; 1
        movx    @dptr, a                ; 2   commit 512 bytes
        mov     dpl, r3                 ; 2   DPTR = XAUTODAT1
        mov     AUTOPTRH1, r1           ; 2   window start 0xF800 again

; counter reload: 2 + 2 + 7 + 1 + 1 = 13; R2 goes from 0 to 254
reload_b:
        mov     a, IOB                  ; 2
        movx    @dptr, a                ; 2
        idle6                           ; 6
        idle1                           ; 1
        dec     r2                      ; 1
        dec     r2                      ; 1

; ordinary sample: 2 + 2 + 6 + 3 = 13
inner_b:
        mov     a, IOB                  ; 2
        movx    @dptr, a                ; 2
        idle6                           ; 6
        djnz    r2, inner_b             ; 3

; loop closing: 2 + 2 + 6 + 3 = 13
closing:
        mov     a, IOB                  ; 2
        movx    @dptr, a                ; 2
        idle6                           ; 6
        sjmp    reload_a                ; 3
