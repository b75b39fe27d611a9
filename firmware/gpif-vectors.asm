; GpifSampler: reset jump, 8051 interrupt vectors and the autovector table.
;
; The USB sources setup data (0x00), setup token (0x08), suspend (0x0C), bus
; reset (0x10) and high-speed grant (0x14) are taken; of the FIFO and waveform sources only
; GPIFWF (0xB4), which the waveform's hold state raises. Timer 0 counts the
; overflows of the time base the loss records use.

        .module gpif_vectors
        .include "gpif-config.inc"

        .globl  startup
        .globl  isr_timer0
        .globl  isr_resume
        .globl  isr_setup_data
        .globl  isr_setup_token
        .globl  isr_usb_reset
        .globl  isr_suspend
        .globl  isr_high_speed
        .globl  isr_gpif_wf
        .globl  isr_return

        .area   VECTORS (ABS,CODE)

        .org    0x0000
        ljmp    startup
        .org    0x0003                  ; INT0
        reti
        .org    0x000B                  ; timer 0
        ljmp    isr_timer0
        .org    0x0013                  ; INT1
        reti
        .org    0x001B                  ; timer 1
        reti
        .org    0x0023                  ; serial port 0
        reti
        .org    0x002B                  ; timer 2
        reti
        .org    0x0033                  ; resume
        ljmp    isr_resume
        .org    0x003B                  ; serial port 1
        reti
; With autovectoring on, the chip replaces the third byte of these jumps with
; the pending source's offset (INT2IVEC / INT4IVEC; TRM section 4.5).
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

        .macro  vector target
        ljmp    target
        .db     0
        .endm

        .org    JUMP_TABLE
        vector  isr_setup_data          ; 0x00 SUDAV
        vector  isr_return              ; 0x04 SOF (not enabled)
        vector  isr_setup_token         ; 0x08 SUTOK
        vector  isr_suspend             ; 0x0C SUSPEND
        vector  isr_usb_reset           ; 0x10 USBRES
        vector  isr_high_speed          ; 0x14 HISPEED
        .rept   39                      ; 0x18 EP0ACK .. 0xB0 GPIFDONE
        vector  isr_return
        .endm
        vector  isr_gpif_wf             ; 0xB4 GPIFWF
