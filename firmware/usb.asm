; The control side: interrupt handlers, request dispatch and suspend.
;
; Handlers only acknowledge their source and set a flag; the main loop does
; the work. They use nothing but the accumulator and the data pointer, and
; none of their instructions changes a PSW flag (the parity bit follows the
; accumulator, which is restored), so the sampling loop's registers and
; autopointer 1 survive any interrupt.
;
; Cost of a USB interrupt, from the forced call to the return (cycles):
;   call 4 [TRM gives no figure; 4 as for LCALL], vector LJMP 4, table LJMP 4,
;   3 x push 6, anl EXIF 3, mov dptr 3, mov a 2, movx 2, 3 x pop 6, reti 4
;   = 38, or 40 with the setb of the setup-data and suspend handlers:
;   about three sample periods of delay when taken while sampling.
; Resume: call 4, LJMP 4, clr 2, reti 4 = 14.

        .module usb
        .include "config.inc"
        .include "fx2regs.inc"

        .globl  isr_resume
        .globl  isr_setup_data
        .globl  isr_start_of_frame
        .globl  isr_setup_token
        .globl  isr_suspend
        .globl  isr_usb_reset
        .globl  isr_high_speed
        .globl  isr_return
        .globl  dispatch_request
        .globl  suspend_device

; Clear the INT2 request first, then the source itself. USBIRQ is written,
; never read-modify-written: writing back other pending ones would clear them
; (TRM section 4.5).
        .macro  usb_handler name, irqbit
name:
        push    acc
        push    dpl
        push    dph
        anl     EXIF, #0xEF
        mov     dptr, #USBIRQ
        mov     a, #irqbit
        movx    @dptr, a
        .endm

        .macro  usb_handler_end
        pop     dph
        pop     dpl
        pop     acc
        reti
        .endm

        .area   CSEG (CODE)

        usb_handler isr_setup_data, USB_SUDAV
        setb    BIT_SETUP_PENDING
        usb_handler_end

        usb_handler isr_start_of_frame, USB_SOF
        usb_handler_end

        usb_handler isr_setup_token, USB_SUTOK
        usb_handler_end

        usb_handler isr_suspend, USB_SUSP
        setb    BIT_SUSPEND_REQUEST
        usb_handler_end

        usb_handler isr_usb_reset, USB_URES
        usb_handler_end

        ; No endpoint setting depends on the bus speed.
        usb_handler isr_high_speed, USB_HSGRANT
        usb_handler_end

isr_resume:
        clr     RESI
isr_return:
        reti

; ---------------------------------------------------------------------------
; Request dispatch on the eight SETUPDAT bytes. Every request ends with the
; handshake bit (EP0CS bit 7, write one to clear HSNAK), which lets the core
; finish the status stage; a stall sets EP0CS bit 0 before that.
; Uses A, B, DPTR, R6 and R7.

SETUP_TYPE = 0
SETUP_REQUEST = 1
SETUP_VALUE_L = 2
SETUP_INDEX_L = 4

dispatch_request:
        mov     dptr, #SETUPDAT + SETUP_TYPE
        movx    a, @dptr
        mov     r7, a                   ; bmRequestType, kept for the direction
        anl     a, #0x60
        jz      standard_request
        cjne    a, #0x40, request_stall ; class (1) and reserved (3)

        ; Vendor requests. Recipient, wValue, wIndex and wLength are ignored.
        inc     dptr
        movx    a, @dptr
        cjne    a, #REQ_FIRMWARE_TEST, 1$
        mov     a, r7
        jnb     acc.7, request_stall    ; only device-to-host has an answer
        mov     a, #FIRMWARE_ANSWER
        sjmp    answer_byte
1$:     cjne    a, #REQ_STOP_STREAMING, 2$
        mov     VAR_CAPTURE, #0
        mov     IOD, #IOD_IDLE
        sjmp    request_done
2$:     cjne    a, #REQ_START_STREAMING, request_stall
        mov     VAR_CAPTURE, #1         ; the main loop starts sampling
        mov     IOD, #IOD_SAMPLING
        sjmp    request_done

; A: the single byte to send.
answer_byte:
        mov     dptr, #EP0BUF
        movx    @dptr, a
        mov     a, #1
; A: the number of bytes already in EP0BUF. Writing EP0BCL arms EP0 IN.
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
        ; HSNAK is write-one-to-clear, so bit 7 is masked here: the stall is
        ; set first and the handshake released by the write below.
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

; ---------------------------------------------------------------------------
; Standard requests. With USBCS.RENUM clear the chip's core answers these
; itself; the firmware's answers only come into play if the core hands one
; over. Address and descriptor requests belong to the core in every case,
; so they are completed without data rather than stalled.

REQ_GET_STATUS = 0
REQ_CLEAR_FEATURE = 1
REQ_SET_FEATURE = 3
REQ_SET_ADDRESS = 5
REQ_GET_DESCRIPTOR = 6
REQ_SET_DESCRIPTOR = 7
REQ_GET_CONFIGURATION = 8
REQ_SET_CONFIGURATION = 9
REQ_GET_INTERFACE = 10
REQ_SET_INTERFACE = 11

FEATURE_ENDPOINT_HALT = 0
FEATURE_REMOTE_WAKEUP = 1
FEATURE_TEST_MODE = 2

standard_request:
        inc     dptr
        movx    a, @dptr                ; bRequest
        mov     b, a
        mov     dptr, #SETUPDAT + SETUP_VALUE_L
        movx    a, @dptr
        mov     r6, a                   ; wValue low: feature or setting
        mov     a, b
        cjne    a, #REQ_GET_STATUS, 1$
        ljmp    get_status
1$:     cjne    a, #REQ_CLEAR_FEATURE, 2$
        ljmp    clear_feature
2$:     cjne    a, #REQ_SET_FEATURE, 3$
        ljmp    set_feature
3$:     cjne    a, #REQ_SET_ADDRESS, 4$
        sjmp    std_done
4$:     cjne    a, #REQ_GET_DESCRIPTOR, 5$
        sjmp    std_done
5$:     cjne    a, #REQ_SET_DESCRIPTOR, 6$
        sjmp    std_done
6$:     cjne    a, #REQ_GET_CONFIGURATION, 7$
        mov     a, VAR_CONFIGURATION
        sjmp    answer_byte
7$:     cjne    a, #REQ_SET_CONFIGURATION, 8$
        mov     VAR_CONFIGURATION, r6
        sjmp    std_done
8$:     cjne    a, #REQ_GET_INTERFACE, 9$
        mov     a, VAR_ALT_SETTING
        sjmp    answer_byte
9$:     cjne    a, #REQ_SET_INTERFACE, std_stall
        mov     VAR_ALT_SETTING, r6
        sjmp    std_done

std_stall:
        ljmp    request_stall
std_done:
        ljmp    request_done

; Recipient in bmRequestType bits 4:0: 0 device, 1 interface, 2 endpoint.
get_status:
        mov     a, r7
        anl     a, #0x1F
        jz      10$
        cjne    a, #1, 11$
        clr     a                       ; interface: always zero
        sjmp    12$
10$:    clr     a                       ; device: remote wake-up, self-powered
        mov     c, BIT_REMOTE_WAKEUP
        mov     acc.1, c
        mov     c, BIT_SELF_POWERED
        mov     acc.0, c
        sjmp    12$
11$:    cjne    a, #2, std_stall
        lcall   endpoint_cs
        jc      std_stall
        movx    a, @dptr
        anl     a, #0x01                ; the endpoint's halt (stall) bit
12$:    mov     dptr, #EP0BUF
        movx    @dptr, a
        inc     dptr
        clr     a
        movx    @dptr, a
        mov     a, #2
        ljmp    answer_length

clear_feature:
        mov     a, r7
        anl     a, #0x1F
        jnz     20$
        cjne    r6, #FEATURE_REMOTE_WAKEUP, std_stall
        clr     BIT_REMOTE_WAKEUP
        sjmp    std_done
20$:    cjne    a, #2, std_stall
        cjne    r6, #FEATURE_ENDPOINT_HALT, std_stall
        lcall   endpoint_cs
        jc      std_stall
        movx    a, @dptr
        anl     a, #0xFE
        movx    @dptr, a
        ; Clearing a halt also restarts the endpoint's data toggle at DATA0:
        ; select the endpoint in TOGCTL (number, bit 4 = IN), then set R.
        mov     dptr, #SETUPDAT + SETUP_INDEX_L
        movx    a, @dptr
        mov     c, acc.7
        anl     a, #0x0F
        mov     acc.4, c
        mov     dptr, #TOGCTL
        movx    @dptr, a
        orl     a, #0x20
        movx    @dptr, a
        sjmp    std_done

set_feature:
        mov     a, r7
        anl     a, #0x1F
        jnz     30$
        cjne    r6, #FEATURE_REMOTE_WAKEUP, 31$
        setb    BIT_REMOTE_WAKEUP
        sjmp    std_done
31$:    cjne    r6, #FEATURE_TEST_MODE, std_stall
        sjmp    std_done            ; accepted, no action
30$:    cjne    a, #2, std_stall
        cjne    r6, #FEATURE_ENDPOINT_HALT, std_stall
        lcall   endpoint_cs
        jc      std_stall
        movx    a, @dptr
        orl     a, #0x01
        movx    @dptr, a
        sjmp    std_done

; The control/status register of the endpoint named by wIndex low.
; Out: DPTR = EP0CS, EP1OUTCS, EP1INCS, EP2CS .. EP8CS and C = 0, or C = 1
; for an endpoint the chip does not have. Uses A and R6.
endpoint_cs:
        mov     dptr, #SETUPDAT + SETUP_INDEX_L
        movx    a, @dptr
        mov     r6, a
        anl     a, #0x70
        jnz     43$
        mov     a, r6
        anl     a, #0x0F
        jz      42$                     ; EP0 in either direction
        cjne    a, #1, 40$
        mov     a, r6                   ; EP1 OUT 0xA1, EP1 IN 0xA2
        rl      a
        anl     a, #0x01
        add     a, #<EP0CS + 1
        sjmp    41$
40$:    jb      acc.0, 43$              ; 3, 5, 7, 9 .. 15 do not exist
        cjne    a, #9, 44$
44$:    jnc     43$
        rr      a                       ; EP2 0xA3, EP4 0xA4, EP6 0xA5, EP8 0xA6
        add     a, #<EP0CS + 2
41$:    mov     dpl, a
        mov     dph, #>EP0CS
        clr     c
        ret
42$:    mov     dptr, #EP0CS
        clr     c
        ret
43$:    setb    c
        ret

; ---------------------------------------------------------------------------
; Suspend procedure (idle only). The 8051 stops in PCON idle until the bus
; resumes or a wake-up pin fires; the resume interrupt then clears RESI and
; execution continues after the idle instruction.
; Uses A, DPTR, R5, R6 and R7.

suspend_device:
        mov     dptr, #WAKEUPCS
        movx    a, @dptr
        orl     a, #0xC0                ; clear WU2 and WU (write one to clear)
        movx    @dptr, a
        mov     dptr, #SUSPEND
        movx    @dptr, a                ; any value starts the suspend
        orl     PCON, #0x01
        ; The first instructions after waking must be harmless: the
        ; oscillator restarts under them (TRM, suspend and resume chapter).
        nop
        nop
        nop
        ; Woken by a pin: WU2 (bit 7) with WU2EN (bit 1), or WU (bit 6) with
        ; WUEN (bit 0). Rotating left twice lines the flags up with the enables.
        mov     dptr, #WAKEUPCS
        movx    a, @dptr
        mov     r7, a
        rl      a
        rl      a
        anl     a, r7
        anl     a, #0x03
        jz      51$                     ; the host resumed the bus
        jnb     BIT_REMOTE_WAKEUP, suspend_device
        ; Remote wake-up: drive resume signalling on the bus for 20 ms.
        mov     dptr, #USBCS
        movx    a, @dptr
        orl     a, #0x01
        movx    @dptr, a
        lcall   delay_20ms
        mov     dptr, #USBCS
        movx    a, @dptr
        anl     a, #0xFE
        movx    @dptr, a
51$:    ret

; 240 x 1000 cycles = 240,000 cycles = 20.000 ms at 12 MHz instruction clock
; (48 MHz CPU clock); call, set-up and return add 10 cycles.
delay_20ms:
        mov     r5, #240                ; 2
60$:    mov     r6, #199                ; 2           per outer pass:
61$:    nop                             ; 1  \
        nop                             ; 1   | 199 x 5 = 995
        djnz    r6, 61$                 ; 3  /
        djnz    r5, 60$                 ; 3           2 + 995 + 3 = 1000
        ret                             ; 4
