/*
 * Writes and reads the small JSON file kept beside a raw capture. Writing goes from
 * formatRawInfo() into a file opened under the caller's rules; reading opens the same path, takes
 * in a bounded amount and hands the text to parseRawInfo(). The parser is written by hand for one
 * flat object whose values are strings or numbers. Its helpers skipSpace(), readString() and
 * readNumber() share a position `at` and move it past what they take.
 */
#include "RawInfo.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace morvek {

namespace {

// A side file is a few lines; anything much larger is not one.
constexpr size_t MaxInfoBytes = 64 * 1024;

void skipSpace(const std::string& text, size_t& at)
{
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
}

// A JSON string without escapes beyond \" and \\ (all the side file writes).
bool readString(const std::string& text, size_t& at, std::string& out)
{
    if (at >= text.size() || text[at] != '"') {
        return false;
    }
    out.clear();
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        // The character after a backslash is taken as it stands: a\"b gives a"b, and \n would give
        // a plain n. A text that ends on the backslash fails.
        if (c == '\\') {
            if (++at >= text.size()) {
                return false;
            }
        }
        out += text[at];
    }
    return false;
}

// from_chars() skips no leading space, so the caller has to do that first. It does accept "inf"
// and "nan", hence the test for a finite value. `at` moves only on success.
bool readNumber(const std::string& text, size_t& at, double& out)
{
    const char* begin = text.data() + at;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), out);
    if (error != std::errc() || !std::isfinite(out)) {
        return false;
    }
    at += size_t(end - begin);
    return true;
}

// Cuts to whole microseconds: 1500001999 ns becomes 1970-01-01T00:00:01.500001Z and the last 999
// ns are lost. formatRawInfo() calls it only for times above 0.
std::string formatStart(int64_t ns)
{
    const time_t seconds = time_t(ns / 1000000000);
    struct tm utc = {};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  int(ns % 1000000000 / 1000));
    return text;
}

// All eight conversions have to succeed, the last one being the Z, so that a time without a zone
// is refused rather than taken for UTC.
bool parseStart(const std::string& text, int64_t& ns)
{
    struct tm utc = {};
    int micro = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &micro, &zone) != 8 ||
        zone != 'Z') {
        return false;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm() reads the fields as UTC; mktime() would shift them by the machine's own time zone.
    const time_t seconds = timegm(&utc);
    ns = int64_t(seconds) * 1000000000 + int64_t(micro) * 1000;
    return true;
}

} // namespace

std::string rawInfoPath(const std::string& rawPath)
{
    return rawPath + ".json";
}

std::string formatRawInfo(const RawInfo& info)
{
    char rate[40];
    // Seventeen significant digits bring any double back exactly; fewer could change the rate on
    // the way through the file.
    std::snprintf(rate, sizeof rate, "%.17g", info.rate);
    std::string text = "{\"format\": \"morvek-raw\", \"rate\": ";
    text += rate;
    text +=
        ", \"sda\": " + std::to_string(info.sdaBit) + ", \"scl\": " + std::to_string(info.sclBit);
    if (info.startNs > 0) {
        text += ", \"start\": \"" + formatStart(info.startNs) + "\"";
    }
    text += ", \"version\": \"" + info.version + "\"}\n";
    return text;
}

bool parseRawInfo(const std::string& text, RawInfo& info)
{
    // Filled apart and copied out only at the end, so a failure leaves the caller's `info` as it
    // was. Keys the text lacks keep the defaults of RawInfo.
    RawInfo read;
    size_t at = 0;
    skipSpace(text, at);
    if (at >= text.size() || text[at++] != '{') {
        return false;
    }
    bool isRaw = false;
    // One key and its value per turn. A key is required each time, so an empty object fails, and
    // so does a comma right before the closing brace. Of a repeated key the last one counts.
    for (;;) {
        skipSpace(text, at);
        std::string key;
        if (!readString(text, at, key)) {
            return false;
        }
        skipSpace(text, at);
        if (at >= text.size() || text[at++] != ':') {
            return false;
        }
        skipSpace(text, at);
        // The kind of value picks the branch, so a known key with the wrong kind is passed over
        // like an unknown one: "rate": "5" leaves the rate at 0, and the check at the end refuses
        // the text.
        if (at < text.size() && text[at] == '"') {
            std::string value;
            if (!readString(text, at, value)) {
                return false;
            }
            if (key == "format") {
                isRaw = value == "morvek-raw";
            } else if (key == "start" && !parseStart(value, read.startNs)) {
                return false;
            } else if (key == "version") {
                read.version = value;
            }
        } else {
            double value = 0;
            // Values such as true, null, arrays or nested objects fail here, and the whole text
            // with them, even under an unknown key.
            if (!readNumber(text, at, value)) {
                return false;
            }
            if (key == "rate") {
                read.rate = value;
            } else if (key == "sda" || key == "scl") {
                // Tested before the conversion to int: 7 passes, 7.5 and 8 do not.
                if (value < 0 || value > 7 || value != std::floor(value)) {
                    return false;
                }
                (key == "sda" ? read.sdaBit : read.sclBit) = int(value);
            }
        }
        skipSpace(text, at);
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (at < text.size() && text[at] == '}') {
            break;
        }
        return false;
    }
    if (!isRaw || !(read.rate > 0.0)) {
        return false;
    }
    info = read;
    return true;
}

bool writeRawInfo(const std::string& rawPath, const RawInfo& info, const files::Rules& rules,
                  files::Problem& problem)
{
    // The side file is a regular file whatever the raw file is.
    files::Rules own = rules;
    own.streams = false;
    files::Descriptor file(files::openForRecording(rawInfoPath(rawPath), own, problem));
    if (!file.valid()) {
        return false;
    }
    const std::string text = formatRawInfo(info);
    if (!files::writeAll(file.get(), text.data(), text.size())) {
        problem = {files::Refusal::System, errno};
        return false;
    }
    // Closed by hand because some file systems report a failed write only at close.
    if (::close(file.release()) != 0) {
        problem = {files::Refusal::System, errno};
        return false;
    }
    return true;
}

RawInfoStatus readRawInfo(const std::string& rawPath, RawInfo& info, std::string& error)
{
    const std::string path = rawInfoPath(rawPath);
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    files::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return RawInfoStatus::Missing;
        }
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return RawInfoStatus::Invalid;
    }
    struct stat status = {};
    // Asked of the open descriptor, not of the path, so the file tested is the very one read
    // below.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "'" + path + "' is not a regular file";
        return RawInfoStatus::Invalid;
    }
    // One byte more than allowed, to tell a full file from one too large: 65536 bytes are parsed,
    // a 65537th refuses the file without reading any further.
    std::string text(MaxInfoBytes + 1, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read '" + path + "': " + std::strerror(errno);
            return RawInfoStatus::Invalid;
        }
        if (n == 0) {
            break;
        }
        filled += size_t(n);
    }
    text.resize(filled);
    if (filled > MaxInfoBytes || !parseRawInfo(text, info)) {
        error = "'" + path + "' does not describe a raw file";
        return RawInfoStatus::Invalid;
    }
    return RawInfoStatus::Read;
}

} // namespace morvek
