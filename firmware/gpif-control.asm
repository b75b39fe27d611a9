; GpifSampler: interrupt handlers, the loss records, request dispatch.
;
; Interrupt handlers of the USB only acknowledge their source (and flag a
; request, a bus reset or a suspend for the main loop). The timer 0 handler
; counts overflows of the time base; the GPIFWF handler counts hold loops
; into the loss records. Both of these run in register bank 1, the main loop
; in bank 0, and they never nest (same priority), so neither saves R0..R7.
;
; The GPIFWF handler must have cleared its request within one hold loop
; (HOLD_TICKS = 240 cycles) of it, or two loops would count as one. The worst
; wait, in cycles: a pass of the status copy with interrupts off, 74 (call 4,
; 16 bytes of 4, return 4, setb EA 2), and the instruction the core runs
; after it, at most 4; the timer 0 handler, 51, and a USB handler, 40, each
; followed by one instruction, at most 4, as the 8051's fixed polling order
; serves both before INT4 at the same priority; then the GPIFWF handler's
; entry up to the clear, 35. That is 212. Nothing else keeps interrupts off.

        .module gpif_control
        .include "gpif-config.inc"
        .include "fx2regs.inc"

        .globl  isr_timer0
        .globl  isr_resume
        .globl  isr_setup_data
        .globl  isr_setup_token
        .globl  isr_usb_reset
        .globl  isr_suspend
        .globl  stop_streaming
        .globl  suspend_device
        .globl  isr_high_speed
        .globl  isr_gpif_wf
        .globl  isr_return
        .globl  dispatch_request
        .globl  waveform_start
        .globl  waveform_stop

        .include "usb-handler.inc"

        .area   CSEG (CODE)

        usb_handler isr_setup_data, USB_SUDAV
        setb    BIT_SETUP_PENDING
        usb_handler_end

        usb_handler isr_setup_token, USB_SUTOK
        usb_handler_end

        ; The main loop stops the waveform: a host that reset the bus will
        ; start afresh, and samples taken meanwhile belong to no capture.
        usb_handler isr_usb_reset, USB_URES
        setb    BIT_BUS_RESET
        usb_handler_end

        usb_handler isr_suspend, USB_SUSP
        setb    BIT_SUSPEND_REQUEST
        usb_handler_end

        ; At full speed the next start commits 64-byte packets (USBCS.HSM).
        usb_handler isr_high_speed, USB_HSGRANT
        usb_handler_end

isr_resume:
        clr     RESI
isr_return:
        reti

; TF0 is cleared by the entry itself.
isr_timer0:
        push    acc
        push    psw
        lcall   count_overflow
        pop     psw
        pop     acc
        reti

; VAR_OVERFLOWS += 1. Uses A.
count_overflow:
        inc     VAR_OVERFLOWS
        mov     a, VAR_OVERFLOWS
        jnz     1$
        inc     VAR_OVERFLOWS + 1
        mov     a, VAR_OVERFLOWS + 1
        jnz     1$
        inc     VAR_OVERFLOWS + 2
        mov     a, VAR_OVERFLOWS + 2
        jnz     1$
        inc     VAR_OVERFLOWS + 3
1$:     ret

; One hold loop has begun (S2 entered). Read the time base (48 bits: the
; overflow count and TH0:TL0); a loop less than NEW_HOLD_TICKS after the last
; one continues the open record, anything else opens the next record in the
; ring: its time, its number, the loops of all records before it.
; Bank 1: R2..R7 = the time base, low byte first; R0 = record pointer.
isr_gpif_wf:
        push    acc
        push    psw
        push    b
        push    dpl
        push    dph
        mov     psw, #0x08
        anl     EXIF, #0xBF             ; INT4 request, then the source
        mov     dptr, #GPIFIRQ
        mov     a, #0x02
        movx    @dptr, a
        ; TH0:TL0 read twice-safe: TL0 between two equal TH0 readings.
10$:    mov     r3, TH0
        mov     r2, TL0
        mov     a, TH0
        cjne    a, 0x0B, 10$            ; 0x0B = R3 of bank 1
        mov     r4, VAR_OVERFLOWS
        mov     r5, VAR_OVERFLOWS + 1
        mov     r6, VAR_OVERFLOWS + 2
        mov     r7, VAR_OVERFLOWS + 3
        ; An overflow already there but not yet counted (its interrupt waits
        ; behind this one) belongs to a reading taken after the wrap.
        jnb     TF0, 11$
        mov     a, r3
        jb      acc.7, 11$
        clr     TF0
        lcall   count_overflow
        mov     r4, VAR_OVERFLOWS
        mov     r5, VAR_OVERFLOWS + 1
        mov     r6, VAR_OVERFLOWS + 2
        mov     r7, VAR_OVERFLOWS + 3
11$:    ; Since the last loop, low 32 bits: now - last < NEW_HOLD_TICKS?
        clr     c
        mov     a, r2
        subb    a, VAR_LAST_TICKS
        mov     b, a
        mov     a, r3
        subb    a, VAR_LAST_TICKS + 1
        mov     r1, a
        mov     a, r4
        subb    a, VAR_LAST_TICKS + 2
        jnz     13$
        mov     a, r5
        subb    a, VAR_LAST_TICKS + 3
        jnz     13$
        clr     c
        mov     a, b
        subb    a, #<NEW_HOLD_TICKS
        mov     a, r1
        subb    a, #>NEW_HOLD_TICKS
        jnc     13$                     ; far apart: a new hold
        jb      BIT_HOLDING, 14$        ; the open record goes on
13$:    lcall   open_record
14$:    mov     VAR_LAST_TICKS, r2
        mov     VAR_LAST_TICKS + 1, r3
        mov     VAR_LAST_TICKS + 2, r4
        mov     VAR_LAST_TICKS + 3, r5
        ; One more loop: in the open record (bytes 12..15) and in all.
        mov     a, VAR_SLOT
        add     a, #12
        mov     r0, a
        lcall   increment32
        mov     r0, #STATUS_LOOPS
        lcall   increment32
        pop     dph
        pop     dpl
        pop     b
        pop     psw
        pop     acc
        reti

; @R0..@R0+3 += 1 (little-endian). Uses A.
increment32:
        mov     a, #1
        add     a, @r0
        mov     @r0, a
        inc     r0
        clr     a
        addc    a, @r0
        mov     @r0, a
        inc     r0
        clr     a
        addc    a, @r0
        mov     @r0, a
        inc     r0
        clr     a
        addc    a, @r0
        mov     @r0, a
        ret

; The next slot of the ring becomes the open record. Bank 1, R2..R7 = time.
open_record:
        mov     a, VAR_SLOT
        add     a, #RECORD_SIZE
        cjne    a, #STATUS_END, 20$
20$:    jc      21$
        mov     a, #STATUS_RING
21$:    mov     VAR_SLOT, a
        mov     r0, a
        mov     @r0, 0x0A               ; R2..R7 of bank 1: ticks, 48 bits
        inc     r0
        mov     @r0, 0x0B
        inc     r0
        mov     @r0, 0x0C
        inc     r0
        mov     @r0, 0x0D
        inc     r0
        mov     @r0, 0x0E
        inc     r0
        mov     @r0, 0x0F
        inc     r0
        mov     @r0, STATUS_RECORDS     ; record number
        inc     r0
        mov     @r0, STATUS_RECORDS + 1
        inc     r0
        mov     @r0, STATUS_LOOPS       ; loops before this record
        inc     r0
        mov     @r0, STATUS_LOOPS + 1
        inc     r0
        mov     @r0, STATUS_LOOPS + 2
        inc     r0
        mov     @r0, STATUS_LOOPS + 3
        inc     r0
        clr     a
        mov     @r0, a                  ; loops of this record
        inc     r0
        mov     @r0, a
        inc     r0
        mov     @r0, a
        inc     r0
        mov     @r0, a
        mov     r0, #STATUS_RECORDS
        mov     a, #1
        add     a, @r0
        mov     @r0, a
        inc     r0
        clr     a
        addc    a, @r0
        mov     @r0, a
        setb    BIT_HOLDING
        orl     STATUS_FLAGS, #STATUS_HOLDING
        ret

; ---------------------------------------------------------------------------
; Request dispatch on the eight SETUPDAT bytes; every request the firmware
; answers ends with the handshake (EP0CS bit 7), a stall with EP0CS bit 0
; before it. The requests the chip's core answers itself (0xA0, and every
; standard request, as USBCS.RENUM is never set; TRM section 3.4.3) still
; raise SUDAV; they are left alone, since a stall set now could reach their
; status stage and fail a request that succeeded. Bank 0.

SETUP_TYPE = 0
SETUP_REQUEST = 1
SETUP_VALUE_L = 2
SETUP_VALUE_H = 3
SETUP_LENGTH_L = 6
SETUP_LENGTH_H = 7

dispatch_request:
        mov     dptr, #SETUPDAT + SETUP_TYPE
        movx    a, @dptr
        mov     r7, a
        anl     a, #0x60
        jnz     5$
        ljmp    standard_request
5$:     cjne    a, #0x40, request_stall
        inc     dptr
        movx    a, @dptr
        cjne    a, #REQ_LOAD_RAM, 0$
        ret                             ; the core's own
0$:     cjne    a, #REQ_FIRMWARE_TEST, 1$
        mov     a, r7
        jnb     acc.7, request_stall
        mov     dptr, #EP0BUF
        mov     a, #FIRMWARE_ANSWER
        movx    @dptr, a
        mov     a, #1
        sjmp    answer_length
1$:     cjne    a, #REQ_STATUS, 2$
        mov     a, r7
        jnb     acc.7, request_stall
        sjmp    send_status
        ; Stop and start carry no data: sent device-to-host they are
        ; stalled, or the host's data stage would wait for its time-out.
2$:     cjne    a, #REQ_STOP_STREAMING, 3$
        mov     a, r7
        jb      acc.7, request_stall
        lcall   stop_streaming
        jc      request_stall           ; the engine did not stop
        sjmp    request_done
3$:     cjne    a, #REQ_START_STREAMING, request_stall
        mov     a, r7
        jb      acc.7, request_stall
        ljmp    start_streaming

; A: the number of bytes in EP0BUF. Writing EP0BCL arms EP0 IN.
answer_length:
        mov     r6, a
        mov     dptr, #EP0BCH
        clr     a
        movx    @dptr, a
        mov     dptr, #EP0BCL
        mov     a, r6
        movx    @dptr, a
        sjmp    request_done

request_stall:
        mov     dptr, #EP0CS
        movx    a, @dptr
        anl     a, #0x7F
        orl     a, #0x01
        movx    @dptr, a
request_done:
        mov     dptr, #EP0CS
        movx    a, @dptr
        orl     a, #0x80
        movx    @dptr, a
        ret

; The status answer, min(wLength, STATUS_SIZE) bytes. EP0BUF always gets all
; of it: the header in one pass with interrupts off, then each record in a
; pass of its own, so that no record is read while the GPIFWF handler
; rewrites it (a hold opening during the copy). The header and a record may
; come from different moments; each record names its number. Autopointer 2
; walks EP0BUF, so a byte costs 4 cycles (top of the file).
send_status:
        mov     dptr, #SETUPDAT + SETUP_LENGTH_H
        movx    a, @dptr
        jnz     30$
        mov     dptr, #SETUPDAT + SETUP_LENGTH_L
        movx    a, @dptr
        cjne    a, #STATUS_SIZE, 31$
31$:    jc      32$
30$:    mov     a, #STATUS_SIZE
32$:    mov     r5, a                   ; bytes to send
        mov     AUTOPTRH2, #>EP0BUF
        mov     AUTOPTRL2, #<EP0BUF
        mov     dptr, #XAUTODAT2
        mov     r0, #STATUS
        clr     EA
        lcall   copy8                   ; the header
        setb    EA
        mov     r4, #RING_SIZE
33$:    clr     EA
        lcall   copy16                  ; one whole record
        setb    EA
        djnz    r4, 33$
        mov     a, r5
        ljmp    answer_length

; @R0.. to XAUTODAT2, 16 or 8 bytes; 4 cycles a byte. Uses A, R0.
        .macro  copy_byte
        mov     a, @r0
        movx    @dptr, a
        inc     r0
        .endm
copy16:
        .rept   8
        copy_byte
        .endm
copy8:
        .rept   8
        copy_byte
        .endm
        ret

; wValue = IFCLK periods per sample, one of 2, 3, 4, 6, 12, 24, 48 (24, 16,
; 12, 8, 4, 2, 1 MS/s); anything else is stalled and changes nothing. A
; start while streaming restarts at the new rate.
start_streaming:
        mov     dptr, #SETUPDAT + SETUP_VALUE_H
        movx    a, @dptr
        jnz     49$
        mov     dptr, #SETUPDAT + SETUP_VALUE_L
        movx    a, @dptr
        mov     r7, a
        mov     dptr, #accepted_periods
        mov     r6, #0
40$:    mov     a, r6
        movc    a, @a+dptr
        jz      49$                     ; end of the table
        xrl     a, r7
        jz      41$
        inc     r6
        sjmp    40$
41$:    lcall   stop_streaming
        jnc     43$
49$:    ljmp    request_stall           ; a bad rate, or the engine did not stop
43$:    mov     VAR_PERIODS, r7
        ; Fresh records and time base.
        clr     a
        mov     r0, #STATUS
42$:    mov     @r0, a
        inc     r0
        cjne    r0, #STATUS_END, 42$
        mov     VAR_OVERFLOWS, a
        mov     VAR_OVERFLOWS + 1, a
        mov     VAR_OVERFLOWS + 2, a
        mov     VAR_OVERFLOWS + 3, a
        mov     VAR_LAST_TICKS, a
        mov     VAR_LAST_TICKS + 1, a
        mov     VAR_LAST_TICKS + 2, a
        mov     VAR_LAST_TICKS + 3, a
        mov     STATUS_CAPACITY, #RING_SIZE
        ; The slot before the first, so that the first record takes slot 0.
        mov     VAR_SLOT, #STATUS_END - RECORD_SIZE
        clr     BIT_HOLDING
        mov     STATUS_FLAGS, #STATUS_STREAMING
        mov     VAR_STREAMING, #1
        lcall   waveform_start
        ljmp    request_done

; Carry set when the engine did not report DONE (waveform_stop). Uses A,
; DPTR, R6.
stop_streaming:
        lcall   waveform_stop
        mov     VAR_STREAMING, #0
        anl     STATUS_FLAGS, #~(STATUS_STREAMING | STATUS_HOLDING)
        clr     BIT_HOLDING
        ret

accepted_periods:
        .db     2, 3, 4, 6, 12, 24, 48, 0

        .include "usb-suspend.inc"
