/*
 * Hands a command's input through unchanged while the same bytes go to the bus health check, so a
 * warning can come out in mid-stream, or at the end for what only then shows.
 */
#include "HealthNote.h"

#include "DecodeCommand.h"

namespace morvek::cli {

HealthNote::HealthNote(const char* prefix, std::FILE* file, double sampleRate, int filterSamples,
                       int sdaBit, int sclBit)
    : prefix_(prefix), file_(file), sdaBit_(sdaBit), sclBit_(sclBit)
{
    health_.newCapture(sampleRate > 0 ? sampleRate : BusDecoder::IoLoopRate, filterSamples);
}

long HealthNote::read(void* note, uint8_t* buffer, size_t capacity, std::string& error)
{
    auto* self = static_cast<HealthNote*>(note);
    const long n = readFromFile(self->file_, buffer, capacity, error);
    // An end of input or a failed read (n of 0 or less) skips the check and goes back to the
    // caller as it is.
    if (n > 0 && self->health_.samples(buffer, size_t(n), self->sdaBit_, self->sclBit_)) {
        self->say();
    }
    return n;
}

void HealthNote::finish()
{
    if (health_.finish()) {
        say();
    }
}

void HealthNote::say()
{
    std::fprintf(stderr, "%swarning: %s\n", prefix_.c_str(),
                 BusHealth::message(health_.report()).c_str());
}

} // namespace morvek::cli
