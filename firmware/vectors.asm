; Reset jump, 8051 interrupt vectors and the USB autovector jump table.
;
; Everything here sits at a fixed address. The bytes between the vectors are
; left to the image fill.

        .module vectors
        .include "config.inc"

        .globl  startup
        .globl  isr_resume
        .globl  isr_setup_data
        .globl  isr_start_of_frame
        .globl  isr_setup_token
        .globl  isr_suspend
        .globl  isr_usb_reset
        .globl  isr_high_speed
        .globl  isr_return

        .area   VECTORS (ABS,CODE)

        .org    0x0000
        ljmp    startup

; A source that is never enabled returns at once should it fire anyway.
        .org    0x0003                  ; INT0
        reti
        .org    0x000B                  ; timer 0
        reti
        .org    0x0013                  ; INT1
        reti
        .org    0x001B                  ; timer 1
        reti
        .org    0x0023                  ; serial port 0
        reti
        .org    0x002B                  ; timer 2
        reti
        .org    0x0033                  ; resume (wake-up from suspend)
        ljmp    isr_resume
        .org    0x003B                  ; serial port 1
        reti
; With autovectoring on, the chip replaces the third byte of these jumps with
; the pending source's offset into the table (INT2IVEC / INT4IVEC; TRM
; section 4.5), so both land on JUMP_TABLE + offset.
        .org    0x0043                  ; INT2: USB
        ljmp    JUMP_TABLE
        .org    0x004B                  ; INT3: I2C master
        reti
        .org    0x0053                  ; INT4: FIFO and waveform engine
        ljmp    JUMP_TABLE
        .org    0x005B                  ; INT5
        reti
        .org    0x0063                  ; INT6
        reti

        .area   JUMPTABLE (ABS,CODE)

; One 4-byte entry per source in the chip's autovector order: a jump and a
; pad byte the chip never reads.
        .macro  vector target
        ljmp    target
        .db     0
        .endm

        .org    JUMP_TABLE
        vector  isr_setup_data          ; 0x00 SUDAV
        vector  isr_start_of_frame      ; 0x04 SOF
        vector  isr_setup_token         ; 0x08 SUTOK
        vector  isr_suspend             ; 0x0C SUSPEND
        vector  isr_usb_reset           ; 0x10 USBRES
        vector  isr_high_speed          ; 0x14 HISPEED
        vector  isr_return              ; 0x18 EP0ACK
        vector  isr_return              ; 0x1C reserved
        vector  isr_return              ; 0x20 EP0IN
        vector  isr_return              ; 0x24 EP0OUT
        vector  isr_return              ; 0x28 EP1IN
        vector  isr_return              ; 0x2C EP1OUT
        vector  isr_return              ; 0x30 EP2
        vector  isr_return              ; 0x34 EP4
        vector  isr_return              ; 0x38 EP6
        vector  isr_return              ; 0x3C EP8
        vector  isr_return              ; 0x40 IBN
        vector  isr_return              ; 0x44 reserved
        vector  isr_return              ; 0x48 EP0PING
        vector  isr_return              ; 0x4C EP1PING
        vector  isr_return              ; 0x50 EP2PING
        vector  isr_return              ; 0x54 EP4PING
        vector  isr_return              ; 0x58 EP6PING
        vector  isr_return              ; 0x5C EP8PING
        vector  isr_return              ; 0x60 ERRLIMIT
        vector  isr_return              ; 0x64 reserved
        vector  isr_return              ; 0x68 reserved
        vector  isr_return              ; 0x6C reserved
        vector  isr_return              ; 0x70 EP2ISOERR
        vector  isr_return              ; 0x74 EP4ISOERR
        vector  isr_return              ; 0x78 EP6ISOERR
        vector  isr_return              ; 0x7C EP8ISOERR
        vector  isr_return              ; 0x80 EP2PF
        vector  isr_return              ; 0x84 EP4PF
        vector  isr_return              ; 0x88 EP6PF
        vector  isr_return              ; 0x8C EP8PF
        vector  isr_return              ; 0x90 EP2EF
        vector  isr_return              ; 0x94 EP4EF
        vector  isr_return              ; 0x98 EP6EF
        vector  isr_return              ; 0x9C EP8EF
        vector  isr_return              ; 0xA0 EP2FF
        vector  isr_return              ; 0xA4 EP4FF
        vector  isr_return              ; 0xA8 EP6FF
        vector  isr_return              ; 0xAC EP8FF
        vector  isr_return              ; 0xB0 GPIFDONE
        vector  isr_return              ; 0xB4 GPIFWF
