// Writes the golden inputs of the decode command and their expected text, both
// from the bus stimulus (never from the decoder). Run through make-golden.sh.
#include <cstdio>
#include <string>
#include <vector>

#include "BusStimulus.h"
#include "ProbeProtocol.h"

using namespace morvek::sim;

namespace {

void save(const std::string& name, std::vector<uint8_t> samples, const std::string& text,
          size_t padTo = 0)
{
    // Padding repeats the last sample: an unchanged bus adds no text.
    if (padTo > samples.size() && !samples.empty()) {
        samples.resize(padTo, samples.back());
    }
    FILE* raw = std::fopen((name + ".raw").c_str(), "wb");
    FILE* txt = std::fopen((name + ".txt").c_str(), "wb");
    std::fwrite(samples.data(), 1, samples.size(), raw);
    std::fwrite(text.data(), 1, text.size(), txt);
    std::fclose(raw);
    std::fclose(txt);
    std::printf("%s: %zu samples, %zu characters\n", name.c_str(), samples.size(), text.size());
}

void save(const std::string& name, const BusStimulus& s, size_t padTo = 0)
{
    save(name, s.samples(), s.expectedText(), padTo);
}

} // namespace

int main()
{
    {
        // The rendering example: a write of 00 to A0, a repeated start, a read
        // of 55; then 0A written to 40.
        BusStimulus s;
        s.idle(20).start().bytes({0xA0, 0x00}).repeatedStart().byte(0xA1).byte(0x55, Ack::Nack);
        s.stop().idle(30).start().bytes({0x40, 0x0A}).stop().idle(20);
        save("worked-example", s);
    }
    {
        // 400 kHz on FD5 (SDA) and FD2 (SCL), the other pins toggling at random.
        StimulusOptions o;
        o.busHz = 400e3;
        o.sdaBit = 5;
        o.sclBit = 2;
        o.noisyOtherPins = true;
        o.jitterCycles = 4;
        o.seed = 52;
        BusStimulus s(o);
        for (int i = 0; i < 40; ++i) {
            s.idle(15).start().bytes({0xA0, uint8_t(i * 7)}).repeatedStart().byte(0xA1);
            s.stretch(i % 3 * 10)
                .bytes({uint8_t(i), uint8_t(0x13 + i % 2), 0x00}, Ack::Nack)
                .stop();
        }
        save("pins-5-2-noisy-400k", s);
    }
    {
        // Transfers straddling the stream's block boundaries, in a file
        // whose length is not a multiple of the block size; pins FD6 and FD0
        // given as --sda=6 --scl=0.
        StimulusOptions o;
        o.sdaBit = 6;
        o.sclBit = 0;
        o.otherPins = 0x00;
        o.jitterCycles = 9;
        o.seed = 7;
        BusStimulus s(o);
        for (int i = 0; i < 680; ++i) {
            s.idle(13 + i % 17).start().byte(0x90).byte(uint8_t(i));
            if (i % 4 == 0) {
                s.repeatedStart().byte(0x91).bytes({uint8_t(i ^ 0x5A), uint8_t(~i)}, Ack::Nack);
            }
            s.stop();
        }
        save("across-blocks", s, 2 * morvek::probe::BlockSize + 4321);
    }
    {
        // A capture cut off inside a transfer: the text ends without a line end.
        BusStimulus s;
        s.start().bytes({0xA0, 0x12}).stop().start().bytes({0xA1, 0x34}).idle(15);
        save("ends-inside-transfer", s);
    }
    {
        // A 10 kHz capture that begins inside a transfer: its first sample is
        // the clock-high phase of the address byte's acknowledge (data low),
        // which the log text frames as a start; the bytes after it are whole.
        StimulusOptions o;
        o.busHz = 10e3;
        BusStimulus s(o);
        s.idle(20).start().bytes({0x50, 0x84, 0x4D}).byte(0x51, Ack::Nack).stop().idle(30);
        s.start().byte(0xA1).byte(0x55, Ack::Nack).stop().idle(30);
        const std::vector<uint8_t> all = s.samples();
        // The ninth rise of the clock after the start.
        size_t at = 0;
        while (at + 1 < all.size() && !((all[at] & 2) != 0 && (all[at + 1] & 1) == 0)) {
            ++at;
        }
        for (int rises = 0; rises < 9 && at + 1 < all.size(); ++at) {
            rises += (all[at] & 2) == 0 && (all[at + 1] & 2) != 0 ? 1 : 0;
        }
        save("begins-inside-transfer", std::vector<uint8_t>(all.begin() + long(at) + 1, all.end()),
             "84 4D 51 ;\nA1 55 ;\n");
    }
    {
        // SMBus traffic to a smart battery at 0x0B (address bytes 16 and 17),
        // each transfer ending in its PEC, the CRC-8 of the bytes before it:
        // a word write (0x1234 to command 0x21) and a block read (4 bytes from
        // command 0x20); then both again with one data byte changed on the
        // way, the PEC left as it was; a send byte and a quick command, too
        // short to hold a PEC; a device that is not there.
        BusStimulus s;
        s.idle(20).start().bytes({0x16, 0x21, 0x34, 0x12, 0xE8}).stop().idle(30);
        s.start().bytes({0x16, 0x20}).repeatedStart();
        s.bytes({0x17, 0x04, 0x41, 0x42, 0x43, 0x44, 0x50}, Ack::Nack).stop().idle(30);
        s.start().bytes({0x16, 0x21, 0x34, 0x13, 0xE8}).stop().idle(30);
        s.start().bytes({0x16, 0x20}).repeatedStart();
        s.bytes({0x17, 0x04, 0x41, 0x42, 0x47, 0x44, 0x50}, Ack::Nack).stop().idle(30);
        s.start().bytes({0x16, 0x21}).stop().idle(30);
        s.start().byte(0x16).stop().idle(30);
        s.start().byte(0x18, Ack::Nack).stop().idle(30);
        save("smbus", s);
    }
    save("empty", std::vector<uint8_t>{}, "");
    return 0;
}
