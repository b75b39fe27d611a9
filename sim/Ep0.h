// Endpoint 0 of the FX2LP as the firmware and the chip's USB core share it:
// the SETUP packet latched in SETUPDAT, the EP0BUF packets of the data stage
// armed through EP0BCH:L, the descriptor the core sends by itself through
// SUDPTR, and the handshake (HSNAK) and stall bits of EP0CS (TRM chapter 8,
// endpoint zero). The host side of a control transfer is UsbCore's; it hands
// the data and status stages of a request it does not answer itself to the
// firmware through this class.
#pragma once

#include <cstdint>

namespace morvek::sim {

class Fx2Chip;

// What a control transfer handed to the firmware has come to.
enum class Ep0Outcome
{
    Pending,
    Ok,
    Stall,
};

class Ep0
{
public:
    explicit Ep0(Fx2Chip& chip);

    // Power applied: no transfer, no stall, nothing armed.
    void powerOn();

    // A SETUP packet arrives: SETUPDAT latched, HSNAK set, a stall cleared,
    // SUTOK and SUDAV requested.
    void setupToken(const uint8_t setup[8]);
    // Hands the data and status stages of the latched request to the firmware.
    // For IN, `buffer` receives up to `length` bytes; for OUT it holds them.
    void beginFirmwareTransfer(bool in, uint8_t* buffer, int length);
    Ep0Outcome outcome() const { return transfer_.outcome; }
    int moved() const { return transfer_.moved; }
    // The host gives up on the request (time-out): nothing more is delivered.
    void abandonFirmwareTransfer();
    // The core has answered the latched request's data stage itself; its
    // status stage stays open until closeCoreStatusStage(), which tells
    // whether the firmware stalled endpoint 0 in between (see Fx2Options).
    void openCoreStatusStage();
    bool closeCoreStatusStage();

    bool stallBit() const { return stall_; }
    bool handshakeNak() const { return hsnak_; }
    // A packet is armed that nobody has asked for (EP01STAT.EP0BSY).
    bool busy() const { return busy_; }

    // The firmware's side, from the chip's register hooks.
    uint8_t readCs() const;
    void writeCs(uint8_t value);
    void writeByteCountLow(uint8_t value);    // EP0BCL: arms a packet
    void writeSetupPointerLow(uint8_t value); // SUDPTRL: with SDPAUTO, sends a descriptor

private:
    struct Transfer
    {
        bool active = false;
        bool in = false;
        bool dataDone = false;
        bool statusReleased = false;
        uint8_t* buffer = nullptr;
        int length = 0;
        int moved = 0;
        Ep0Outcome outcome = Ep0Outcome::Pending;
    };

    void armIn(int count);
    void armOut();
    void sendDescriptor(uint16_t address);
    void finish(Ep0Outcome outcome);
    // After each step of the data or status stage; ends a finished one.
    void stepDone();

    Fx2Chip& chip_;
    uint8_t* mem_; // the core's unified memory
    Transfer transfer_;
    bool hsnak_ = false;
    bool stall_ = false;
    bool busy_ = false;
    bool coreStatusOpen_ = false;
    bool coreStatusStalled_ = false;
};

} // namespace morvek::sim
