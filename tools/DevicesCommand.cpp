// morvek-cli devices: every address a raw capture shows, with its traffic.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "DeviceTable.h"
#include "RawEvents.h"

namespace morvek::cli {

namespace {

constexpr char prefix[] = "morvek-cli devices: ";

// Formats one number through a printf format that must take exactly one double. A result longer
// than 47 characters is cut short by snprintf, not written past the buffer.
std::string printed(const char* format, double value)
{
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Builds the heading as row 0 and one row per device, then has columns() lay them out. Each row
// must keep the heading's eleven cells in the same order, since nothing but position ties a cell
// to its title.
std::string table(const DeviceTable& devices)
{
    const double rate = devices.sampleRate();
    std::vector<std::vector<std::string>> rows = {
        {"address", "transfers", "written", "read", "address NACKs", "data NACKs", "first (s)",
         "last (s)", "SCL rate", "longest stretch", "kind (a guess from the address)"}};
    for (const auto& [key, d] : devices.devices()) {
        const char* kind = guessDeviceKind(key);
        // Times and stretches are held in samples, so each is divided by the rate here: a stretch
        // of 240 samples at 24 MS/s prints as 10.0 µs. Where no transfer was clocked there is no
        // mean rate to show, and the cell is a dash.
        rows.push_back({deviceName(key), number(d->transfers), number(d->bytesWritten),
                        number(d->bytesRead), number(d->addressNacks), number(d->dataNacks),
                        seconds(d->firstSeen, rate), seconds(d->lastSeen, rate),
                        d->clocked > 0 ? rateText(d->meanSclHz()) : "-",
                        printed("%.1f µs", double(d->longestStretch) * 1e6 / rate),
                        kind != nullptr ? std::string(kind) + "?" : "-"});
    }
    // Only the heading is there, so a plain sentence replaces an empty table. The CSV and JSON
    // reports keep their usual frame in that case.
    if (rows.size() == 1) {
        return "no devices\n";
    }
    return columns(rows);
}

// One line per device under a fixed heading of thirteen fields, in raw units (seconds and hertz)
// without unit signs. A capture without devices gives the heading alone.
std::string csv(const DeviceTable& devices)
{
    const double rate = devices.sampleRate();
    std::string out = "address,transfers,bytes_written,bytes_read,address_nacks,data_nacks,"
                      "first_seen_s,last_seen_s,scl_hz_mean,scl_hz_min,scl_hz_max,"
                      "longest_stretch_s,kind_guess\n";
    for (const auto& [key, d] : devices.devices()) {
        const char* kind = guessDeviceKind(key);
        // A device that was never clocked gets ",," for its mean, minimum and maximum: two commas,
        // so three empty fields, which keeps the later fields under their headings.
        out +=
            deviceName(key) + "," + number(d->transfers) + "," + number(d->bytesWritten) + "," +
            number(d->bytesRead) + "," + number(d->addressNacks) + "," + number(d->dataNacks) +
            "," + seconds(d->firstSeen, rate) + "," + seconds(d->lastSeen, rate) + "," +
            (d->clocked > 0 ? printed("%.0f", d->meanSclHz()) + "," + printed("%.0f", d->minSclHz) +
                                  "," + printed("%.0f", d->maxSclHz)
                            : std::string(",,")) +
            "," + printed("%.9f", double(d->longestStretch) / rate) + "," +
            csvField(kind != nullptr ? kind : "") + "\n";
    }
    return out;
}

// Writes one object with the sample rate and an array of devices. Values that are not known, the
// SCL rates of a device never clocked and a kind without a guess, are null, so every device has
// the same keys.
std::string json(const DeviceTable& devices)
{
    const double rate = devices.sampleRate();
    // Ten significant digits keep the highest rate --rate takes, 1000M, as 1000000000; fewer would
    // turn it into exponent form.
    std::string out = "{\"sample_rate\": " + printed("%.10g", rate) + ", \"devices\": [";
    bool first = true;
    for (const auto& [key, d] : devices.devices()) {
        const char* kind = guessDeviceKind(key);
        // The separator goes before each entry, not after it, so no comma trails the last one,
        // which JSON forbids.
        out += first ? "\n" : ",\n";
        first = false;
        out += "  {\"address\": " + jsonString(deviceName(key)) +
               ", \"ten_bit\": " + (isTenBit(key) ? "true" : "false") +
               ", \"transfers\": " + number(d->transfers) +
               ", \"bytes_written\": " + number(d->bytesWritten) +
               ", \"bytes_read\": " + number(d->bytesRead) +
               ", \"address_nacks\": " + number(d->addressNacks) +
               ", \"data_nacks\": " + number(d->dataNacks) +
               ", \"first_seen_s\": " + seconds(d->firstSeen, rate) +
               ", \"last_seen_s\": " + seconds(d->lastSeen, rate) + ", \"scl_hz\": " +
               (d->clocked > 0 ? "{\"mean\": " + printed("%.0f", d->meanSclHz()) +
                                     ", \"min\": " + printed("%.0f", d->minSclHz) +
                                     ", \"max\": " + printed("%.0f", d->maxSclHz) + "}"
                               : std::string("null")) +
               ", \"longest_stretch_s\": " + printed("%.9f", double(d->longestStretch) / rate) +
               ", \"kind_guess\": " + (kind != nullptr ? jsonString(kind) : "null") + "}";
    }
    // `first` is still true when no device was written: the array then closes at once as [],
    // otherwise the bracket gets a line of its own.
    out += first ? "]}\n" : "\n]}\n";
    return out;
}

} // namespace

int runDevices(int argc, char** argv)
{
    RawEventOptions options;
    CommandLine commandLine(
        "morvek-cli devices",
        "Reads a raw capture and lists every address on the bus: its transfers, the\n"
        "bytes written to it and read from it, the NACKs of its address and of bytes\n"
        "written to it, when it was first and last seen (seconds from the capture's\n"
        "start), the SCL rate of its transfers and their longest clock stretch, and\n"
        "the kind of device its address commonly belongs to (a guess from the\n"
        "address alone, marked with ?). A 10-bit address is written with three hex\n"
        "digits (0x050). Reads standard input when FILE is - or absent.\n");
    describeRawEvents(commandLine, options);
    // A status of 0 or more is the exit code to leave with at once; below 0 the command goes on.
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    if (const std::string problem = checkRawEvents(options); !problem.empty()) {
        return usageError("morvek-cli devices", problem);
    }
    // Made once the rate is known: the side file may give it.
    std::unique_ptr<DeviceTable> devices;
    // The lambda holds `options` by reference and reads the rate only at the first batch, after
    // the walk has had its chance to change it. A walk that fails returns its status and no report
    // is printed, even if some batches were already counted.
    if (const int status = walkRawEvents(options, prefix,
                                         [&](const TransferEvent* events, size_t count) {
                                             if (devices == nullptr) {
                                                 devices = std::make_unique<DeviceTable>(
                                                     options.events.sampleRate);
                                             }
                                             devices->add(events, count);
                                         });
        status != 0) {
        return status;
    }
    // Without a batch the lambda never ran and there is no table yet. An empty one lets the
    // reports below print their form for no devices instead of following a null pointer.
    if (devices == nullptr) {
        devices = std::make_unique<DeviceTable>(options.events.sampleRate);
    }
    // JSON leaves the switch and is written after it, so every path returns a value. A format
    // added to the enum without a case here would come out as JSON.
    switch (options.reportFormat) {
    case ReportFormat::Table:
        return writeReport(table(*devices), prefix);
    case ReportFormat::Csv:
        return writeReport(csv(*devices), prefix);
    case ReportFormat::Json:
        break;
    }
    return writeReport(json(*devices), prefix);
}

} // namespace morvek::cli
