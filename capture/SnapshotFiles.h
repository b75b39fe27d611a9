// The files of a flight recorder's snapshot, named and written the same way
// by the command line and the window: `NNNN-<UTC time of the hit>-<condition>`
// in the folder asked for, a raw file with its side file first, then the
// texts beside it (`.txt` the log text, `.annotated.txt` the annotated
// lines), each what `morvek-cli decode` makes of that raw file, with and
// without `--format annotated`. Plain C++ over POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FlightRecorder.h"

namespace morvek {

// The condition in letters, digits, '.', '-' and '_' only: never a hidden
// name nor one of dots, short enough for any file system with the number and
// the time in front.
std::string safeFileNamePart(std::string_view condition);

// The hit's time of day as the names give it (UTC, microseconds).
std::string utcStamp(int64_t ns);

// The path of snapshot `number` in `folder`, without an extension.
std::string snapshotStem(const std::string& folder, unsigned number, const FlightSnapshot& s);

// Writes `length` bytes to a new file at `path`, never over one that is
// there nor through a link; a file left half written is removed. False
// with `error` then.
bool writeNewFile(const std::string& path, const void* data, size_t length, std::string& error);

// The snapshot's samples as `stem`.raw with its side file (rate, pins, time
// of its first sample, `version`); false with `error`.
bool writeSnapshotRaw(const std::string& stem, const FlightSnapshot& s, const char* version,
                      std::string& error);

// The snapshot's log text and annotated lines, decoded from its samples as
// a raw file of them is read: blocks of the probe's size, the decoders
// taking the bus as idle before the first sample, the rate's spike filter,
// times from the first sample (its time of day in the annotated header).
std::string snapshotLogText(const FlightSnapshot& s);
std::string snapshotAnnotatedText(const FlightSnapshot& s);

// Both texts as `stem`.txt and `stem`.annotated.txt; false with `error`
// at the first that cannot be written (the ones before stay).
bool writeSnapshotTexts(const std::string& stem, const FlightSnapshot& s, std::string& error);

} // namespace morvek
