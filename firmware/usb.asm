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
        ; Stop and start carry no data. Sent device-to-host, a released
        ; handshake with nothing armed would leave the host's data stage
        ; waiting for its time-out, so those are stalled.
2$:     cjne    a, #REQ_STOP_STREAMING, 3$
        mov     a, r7
        jb      acc.7, request_stall
        mov     VAR_CAPTURE, #0
        mov     IOD, #IOD_IDLE
        sjmp    request_done
3$:     cjne    a, #REQ_START_STREAMING, request_stall
        mov     a, r7
        jb      acc.7, request_stall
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

        .include "usb-suspend.inc"
