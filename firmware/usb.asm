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

        .include "usb-handler.inc"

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
; Request dispatch on the eight SETUPDAT bytes. A request the firmware answers
; or stalls ends with the handshake bit (EP0CS bit 7, write one to clear
; HSNAK), which lets the core finish the status stage; a stall sets EP0CS
; bit 0 before that.
;
; SUDAV comes for every SETUP, also for the requests the chip's core answers
; itself: 0xA0 always, and every standard request while USBCS.RENUM is clear,
; which this firmware never sets (TRM section 3.4.3). Those are left alone:
; the core has answered them already, and a stall set now could still reach
; their status stage, failing a request that succeeded.
; Uses A, DPTR and R7.

SETUP_TYPE = 0
SETUP_REQUEST = 1
SETUP_VALUE_L = 2
SETUP_VALUE_H = 3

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
        cjne    a, #REQ_LOAD_RAM, 1$
        ret                             ; the core's own
1$:     cjne    a, #REQ_FIRMWARE_TEST, 2$
        mov     a, r7
        jnb     acc.7, request_stall    ; only device-to-host has an answer
        mov     dptr, #EP0BUF
        mov     a, #FIRMWARE_ANSWER
        movx    @dptr, a
        ; Writing EP0BCL arms EP0 IN with the one byte.
        mov     dptr, #EP0BCH
        clr     a
        movx    @dptr, a
        mov     dptr, #EP0BCL
        inc     a
        movx    @dptr, a
        sjmp    request_done
2$:     cjne    a, #REQ_STOP_STREAMING, 3$
        mov     VAR_CAPTURE, #0
        mov     IOD, #IOD_IDLE
        sjmp    request_done
3$:     cjne    a, #REQ_START_STREAMING, request_stall
        mov     VAR_CAPTURE, #1         ; the main loop starts sampling
        mov     IOD, #IOD_SAMPLING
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
; Standard requests: the core answers them all, and the firmware touches
; nothing of endpoint 0 for any of them. It only notes the host's remote
; wake-up permission (SET_FEATURE / CLEAR_FEATURE, device, feature 1), which
; the suspend procedure needs.

REQ_CLEAR_FEATURE = 1
REQ_SET_FEATURE = 3
FEATURE_REMOTE_WAKEUP = 1

standard_request:
        mov     a, r7
        jnz     12$                     ; not host-to-device to the device
        mov     dptr, #SETUPDAT + SETUP_VALUE_H
        movx    a, @dptr
        jnz     12$
        mov     dptr, #SETUPDAT + SETUP_VALUE_L
        movx    a, @dptr
        cjne    a, #FEATURE_REMOTE_WAKEUP, 12$
        mov     dptr, #SETUPDAT + SETUP_REQUEST
        movx    a, @dptr
        cjne    a, #REQ_SET_FEATURE, 11$
        setb    BIT_REMOTE_WAKEUP
        ret
11$:    cjne    a, #REQ_CLEAR_FEATURE, 12$
        clr     BIT_REMOTE_WAKEUP
12$:    ret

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
        ; oscillator restarts under them (TRM chapter 6).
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
        ; Remote wake-up: drive resume signalling on the bus for 10 ms, inside
        ; the 1 to 15 ms that USB 2.0 allows a device (USB 2.0 section 7.1.7.7).
        mov     dptr, #USBCS
        movx    a, @dptr
        orl     a, #0x01
        movx    @dptr, a
        lcall   delay_10ms
        mov     dptr, #USBCS
        movx    a, @dptr
        anl     a, #0xFE
        movx    @dptr, a
51$:    ret

; 120 x 1000 cycles = 120,000 cycles = 10.000 ms at 12 MHz instruction clock
; (48 MHz CPU clock); call, set-up and return add 10 cycles.
delay_10ms:
        mov     r5, #120                ; 2
60$:    mov     r6, #199                ; 2           per outer pass:
61$:    nop                             ; 1  \
        nop                             ; 1   | 199 x 5 = 995
        djnz    r6, 61$                 ; 3  /
        djnz    r5, 60$                 ; 3           2 + 995 + 3 = 1000
        ret                             ; 4
