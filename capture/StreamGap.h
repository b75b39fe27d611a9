// A break in the stream of samples: samples the probe took, or may have
// taken, that never reached the host. ProbeSession reports them with each
// block; the capture thread puts a line of its own in the log at the place
// and restarts the decoder there, so that no byte is made of bits from both
// sides.
#pragma once

#include <cstdint>

namespace morvek {

struct StreamGap
{
    // Samples of the block in hand that precede the gap; 0 when the gap lies
    // before the block's first sample.
    int offset = 0;
    // True when the probe counted the samples it dropped (`samples` is then
    // exact). Otherwise the host only knows that no read was queued for
    // `hostDelayMs`, longer than the probe's buffers last: samples may have
    // been lost, how many it cannot tell.
    bool exact = false;
    uint64_t samples = 0;
    double hostDelayMs = 0;
};

} // namespace morvek
