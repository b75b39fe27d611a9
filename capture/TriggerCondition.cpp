// Trigger expressions read into conditions, and conditions written back.
// The reader walks the expression once, term by term; each refusal names the
// column where the expression stopped making sense and what would have made
// sense there.
#include "TriggerCondition.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace morvek {

namespace {

// The menu that the refusals quote for an empty expression, a term that begins with no word, and
// an unknown word. r and w are missing here because they cannot stand alone; the unknown-word
// message adds them itself.
constexpr const char* Conditions = "nack, addr=, data=, error, stretch>, rate<, rate>, lost";

// A line feed is not a separator, so an expression that holds one is refused at that place.
bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// ASCII letters alone, whatever the locale. Bytes of 0x80 and up pass unchanged, which lets take()
// compare the UTF-8 micro sign byte by byte.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// -1 means not a hex digit, and that includes the '\0' which peek() gives at the end, so callers
// can test for >= 0 without asking atEnd() first.
int hexDigit(char c)
{
    c = lower(c);
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Lower case as expressions are written; upper case for a byte as the log
// shows it.
std::string hex(unsigned value, int digits, bool upper = false)
{
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
    return text;
}

// Nine significant digits without trailing zeros. This hides the rounding left by scaling in
// binary, so a time of 200 us is shown as 200 and not with a long tail.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

struct Unit
{
    const char* name;
    double scale;
};

// The first entry is the micro sign (U+00B5) in UTF-8; the Greek letter mu has other bytes and
// does not match. No name here is the beginning of another, so time() may take the first match in
// any order. Keep that so when adding a unit.
constexpr Unit TimeUnits[] = {
    {"\xC2\xB5s", 1e-6}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};

// Picks the largest unit that gives a number of at least 1: 0.0002 s is 0.2 in ms, which is too
// small, so it becomes 200us. Anything below a microsecond, zero included, is shown in ns.
std::string timeText(double seconds)
{
    struct Shown
    {
        const char* name;
        double per;
    };
    static constexpr Shown Units[] = {{"s", 1.0}, {"ms", 1e3}, {"us", 1e6}};
    for (const Shown& u : Units) {
        if (seconds * u.per >= 1) {
            return number(seconds * u.per) + u.name;
        }
    }
    return number(seconds * 1e9) + "ns";
}

// 90000 becomes 90k and 1500000 becomes 1.5M. These are suffixes that Reader::frequency() reads
// back.
std::string rateText(double hz)
{
    if (hz >= 1e6) {
        return number(hz / 1e6) + "M";
    }
    if (hz >= 1e3) {
        return number(hz / 1e3) + "k";
    }
    return number(hz);
}

// Reads one expression, once. read() calls term() until the text is used up, then finish() judges
// the combination. A method that returns false has gone through fail(), so callers hand the false
// straight up and the first refusal is the one reported. The text is a view, and the condition and
// the error are references, so the caller's objects must outlive the reader.
class Reader
{
public:
    Reader(std::string_view text, TriggerCondition& out, TriggerError& error)
        : text_(text), out_(out), error_(error)
    {
    }

    bool read();

private:
    // The refusal at byte `at` of the expression.
    bool fail(size_t at, std::string message)
    {
        // Columns count characters from 1, not bytes. In "stretch>5µsx" the x is at byte offset
        // 12, but the two bytes of µ count once, so the column is 12 and not 13. A refusal at the
        // end of the text gives the column just after the last character.
        size_t column = 1;
        for (size_t i = 0; i < at && i < text_.size(); ++i) {
            // UTF-8 continuation bytes belong to the character before them.
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        error_.column = column;
        error_.message = std::move(message);
        return false;
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    // The '\0' at the end equals none of the characters the callers look for, so they can compare
    // without a bounds check.
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    void skipSpaces()
    {
        while (!atEnd() && isSpace(text_[pos_])) {
            ++pos_;
        }
    }
    // Takes `word` (lower case) if the text goes on with it, in either case.
    bool take(std::string_view word)
    {
        // pos_ never passes the end of the text, so this subtraction cannot wrap around.
        if (text_.size() - pos_ < word.size()) {
            return false;
        }
        for (size_t i = 0; i < word.size(); ++i) {
            if (lower(text_[pos_ + i]) != word[i]) {
                return false;
            }
        }
        // Reached after a full match; a failed take() leaves the position alone, so several words
        // can be tried in turn at the same place.
        pos_ += word.size();
        return true;
    }
    // Letters, digits and dashes: a keyword.
    std::string word()
    {
        // Returns lower case, and may be empty with the position unmoved when the next character
        // is something else. It stops at =, <, >, comma and colon, which the callers then look at.
        // Digits belong to the word, so "data12" is one unknown word and not data followed by 12.
        std::string w;
        while (!atEnd()) {
            const char c = lower(text_[pos_]);
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
                break;
            }
            w += c;
            ++pos_;
        }
        return w;
    }
    // The text as it was typed, for messages; word() would give it in lower case.
    std::string shown(size_t from, size_t to) const
    {
        return std::string(text_.substr(from, to - from));
    }

    bool term();
    bool endOfTerm(const char* what);
    bool mainKind(TriggerCondition::Kind kind, size_t at, const char* name);
    bool address(size_t at);
    bool direction(TriggerCondition::Direction d, size_t at);
    bool decimal(double& value, const char* what);
    bool time(double& seconds);
    bool frequency(double& hz);
    bool errorKinds();
    bool data();
    bool dataByte(uint8_t& value, uint8_t& mask);
    bool finish();

    std::string_view text_;
    size_t pos_ = 0;
    TriggerCondition& out_;
    TriggerError& error_;

    bool haveKind_ = false;
    const char* kindName_ = nullptr;
    // Byte offsets of the terms, npos while a term has not been seen. They serve both to refuse a
    // second one and to let finish() point back at a term after the whole text has been read.
    size_t addressAt_ = std::string_view::npos;
    size_t directionAt_ = std::string_view::npos;
    size_t rateBelowAt_ = std::string_view::npos;
    size_t rateAboveAt_ = std::string_view::npos;
};

bool Reader::read()
{
    // Begins from the defaults, so a term that is absent leaves its field at the default value.
    out_ = TriggerCondition{};
    skipSpaces();
    if (atEnd()) {
        return fail(pos_, std::string("expected a condition: ") + Conditions);
    }
    // Each accepted term moves the position by at least the letters of its keyword, so the loop
    // comes to an end.
    while (!atEnd()) {
        if (!term()) {
            return false;
        }
        skipSpaces();
    }
    return finish();
}

// Makes sure that terms are set apart: in "addr=0x50r" the hex digits stop at the r, and without
// this check the r would be read as a direction.
bool Reader::endOfTerm(const char* what)
{
    if (atEnd() || isSpace(peek())) {
        return true;
    }
    return fail(pos_, std::string("expected a space or the end after ") + what);
}

// Records the one condition the expression is about. An address or a direction does not come
// through here, since they may qualify another condition; finish() decides what they mean.
bool Reader::mainKind(TriggerCondition::Kind kind, size_t at, const char* name)
{
    // Rate takes a lower and an upper limit as two terms of one condition.
    if (haveKind_ && !(kind == TriggerCondition::Kind::Rate && out_.kind == kind)) {
        return fail(at, std::string(name) + " cannot go with " + kindName_ +
                            ": one condition a trigger (give each its own)");
    }
    // kindName_ keeps the pointer, not a copy, so `name` has to be a string literal, as it is in
    // the calls from term().
    haveKind_ = true;
    out_.kind = kind;
    kindName_ = name;
    return true;
}

bool Reader::term()
{
    using K = TriggerCondition::Kind;
    // The start of the keyword. Refusals about the term as a whole point here, while those about a
    // missing character point at pos_.
    const size_t at = pos_;
    const std::string w = word();
    if (w == "nack") {
        if (!mainKind(K::Nack, at, "nack")) {
            return false;
        }
        if (peek() == '=') {
            ++pos_;
            const size_t of = pos_;
            const std::string which = word();
            if (which == "addr" || which == "address") {
                out_.nackOf = TriggerCondition::NackOf::Address;
            } else if (which == "data") {
                out_.nackOf = TriggerCondition::NackOf::Data;
            } else {
                return fail(of, "expected addr or data after nack=");
            }
        }
        return endOfTerm("nack");
    }
    if (w == "addr" || w == "address") {
        if (peek() != '=') {
            return fail(pos_, "expected = and an address after addr, as addr=0x50");
        }
        ++pos_;
        // No mainKind() here: in "nack addr=0x50" the address narrows the nack, and it becomes the
        // condition itself when finish() finds no other.
        return address(at) && endOfTerm("the address");
    }
    if (w == "r" || w == "read" || w == "w" || w == "write") {
        const auto d =
            w[0] == 'r' ? TriggerCondition::Direction::Read : TriggerCondition::Direction::Write;
        return direction(d, at) && endOfTerm(w[0] == 'r' ? "r" : "w");
    }
    if (w == "data") {
        if (!mainKind(K::Data, at, "data=")) {
            return false;
        }
        if (peek() != '=') {
            return fail(pos_, "expected = and bytes after data, as data=12 34");
        }
        ++pos_;
        // The bytes run to the end of the expression, so no endOfTerm() follows and nothing may
        // come after them. In "data=12 r" the r is refused as a byte; a direction goes before
        // data= or into its prefix.
        return data();
    }
    if (w == "error" || w == "errors") {
        if (!mainKind(K::Error, at, "error")) {
            return false;
        }
        if (peek() == '=') {
            ++pos_;
            if (!errorKinds()) {
                return false;
            }
        } else {
            // Without a list, each kind of bus error counts.
            out_.errors = TriggerCondition::AllErrors;
        }
        return endOfTerm("the error");
    }
    if (w == "stretch") {
        if (!mainKind(K::Stretch, at, "stretch>")) {
            return false;
        }
        if (peek() != '>') {
            return fail(pos_, "expected > and a time after stretch, as stretch>200us");
        }
        ++pos_;
        return time(out_.stretchSeconds) && endOfTerm("the time");
    }
    if (w == "rate") {
        if (!mainKind(K::Rate, at, "rate")) {
            return false;
        }
        const char op = peek();
        if (op != '<' && op != '>') {
            return fail(pos_, "expected < or > and a rate after rate, as rate<90k");
        }
        // mainKind() lets rate come twice, so a repeated limit has to be caught here: "rate<90k
        // rate>110k" fills both slots, while "rate<90k rate<80k" is refused at its second term.
        size_t& seen = op == '<' ? rateBelowAt_ : rateAboveAt_;
        if (seen != std::string_view::npos) {
            return fail(at, std::string("rate") + op + " given twice");
        }
        seen = at;
        ++pos_;
        return frequency(op == '<' ? out_.rateBelow : out_.rateAbove) && endOfTerm("the rate");
    }
    if (w == "lost") {
        return mainKind(K::Lost, at, "lost") && endOfTerm("lost");
    }
    if (w.empty()) {
        return fail(at, std::string("expected a condition: ") + Conditions);
    }
    return fail(at, "unknown word '" + shown(at, pos_) + "': expected " + Conditions + ", r or w");
}

bool Reader::address(size_t at)
{
    // data() comes through here as well, so "addr=0x50 data=0x51:12" is refused as a second
    // address.
    if (addressAt_ != std::string_view::npos) {
        return fail(at, "the address is given twice");
    }
    addressAt_ = at;
    const size_t begin = pos_;
    if (!take("0x")) {
        return fail(pos_, "expected an address in hex, as 0x50 (or 0x250 for 10 bits)");
    }
    const size_t digitsAt = pos_;
    unsigned value = 0;
    while (!atEnd() && hexDigit(peek()) >= 0) {
        value = value * 16 + unsigned(hexDigit(peek()));
        ++pos_;
        // Refuses at the fourth digit, before a long run of digits could overflow `value`.
        if (pos_ - digitsAt > 3) {
            return fail(digitsAt, "expected at most three hex digits: two for a 7-bit "
                                  "address, three for a 10-bit one");
        }
    }
    const size_t digits = pos_ - digitsAt;
    if (digits == 0) {
        return fail(pos_, "expected hex digits after 0x");
    }
    // The number of digits, not the value, chooses the width: 0x50 is a 7-bit address and 0x050 a
    // 10-bit one. With fewer than three digits, 0xA1 is over 0x7F and the message offers 0x50 with
    // r, that is A1 shifted right with its low bit as the direction. 0x78 to 0x7B are refused too;
    // for 0x7A the low two bits move to the top and the hint is 0x200.
    if (digits == 3) {
        if (value > 0x3FF) {
            return fail(begin, shown(begin, pos_) + " is more than 10 bits (0x000..0x3FF)");
        }
        out_.tenBit = true;
    } else if (value > 0x7F) {
        // Most likely the address byte as a log shows it, with the R/W bit.
        return fail(begin, shown(begin, pos_) + " is more than 7 bits: for the address byte " +
                               hex(value, 2, /*upper=*/true) + " give addr=0x" +
                               hex(value >> 1, 2) + ((value & 1) != 0 ? " r" : " w") +
                               "; a 10-bit address takes three digits, as 0x" + hex(value, 3));
    } else if ((value & 0x7C) == 0x78) {
        // 11110xx is where a 10-bit address begins: no device answers to it.
        return fail(begin, shown(begin, pos_) +
                               " begins a 10-bit address: give the 10-bit address with three "
                               "digits, as 0x" +
                               hex((value & 3) << 8, 3));
    }
    out_.hasAddress = true;
    out_.address = static_cast<uint16_t>(value);
    return true;
}

bool Reader::direction(TriggerCondition::Direction d, size_t at)
{
    // Shared by the r and w terms and the data= prefix, so "w data=r:12" is refused as well.
    if (directionAt_ != std::string_view::npos) {
        return fail(at, "the direction is given twice");
    }
    directionAt_ = at;
    out_.direction = d;
    return true;
}

bool Reader::decimal(double& value, const char* what)
{
    // Digits with an optional fraction; no sign, no exponent. from_chars
    // reads them exactly and whatever the locale.
    const size_t begin = pos_;
    // Stays false for a lone point, which is refused; ".5" and "5." both pass, since one digit on
    // either side is enough.
    bool digits = false;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        digits = true;
    }
    if (peek() == '.') {
        ++pos_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            ++pos_;
            digits = true;
        }
    }
    if (!digits) {
        pos_ = begin;
        return fail(begin, std::string("expected ") + what);
    }
    // The scan above has fixed the extent, so from_chars sees digits and at most one point. An
    // exponent or a sign stays outside and is refused by the caller as a missing unit or
    // separator, or above as a missing number.
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    if (*first == '.') {
        // from_chars wants a digit first.
        const std::string padded = "0" + std::string(first, last);
        (void)std::from_chars(padded.data(), padded.data() + padded.size(), value);
        return true;
    }
    (void)std::from_chars(first, last, value);
    return true;
}

bool Reader::time(double& seconds)
{
    const size_t begin = pos_;
    double value = 0;
    if (!decimal(value, "a time, as 200us")) {
        return false;
    }
    // The unit is required and follows the number directly: "200" and "200 us" are both refused at
    // the place where the unit should begin.
    for (const Unit& u : TimeUnits) {
        if (take(u.name)) {
            seconds = value * u.scale;
            return true;
        }
    }
    return fail(pos_, "expected a unit after " + shown(begin, pos_) + ": s, ms, us or ns");
}

bool Reader::frequency(double& hz)
{
    const size_t begin = pos_;
    double value = 0;
    if (!decimal(value, "a rate, as 90k or 1M")) {
        return false;
    }
    // Milli-hertz make no sense for a clock: m is mega in either case.
    if (take("k")) {
        value *= 1e3;
    } else if (take("m")) {
        value *= 1e6;
    }
    (void)take("hz");
    // Zero has to be refused because a limit of 0 stands for "not given" in finish() and in
    // describeTriggerCondition().
    if (!(value > 0)) {
        return fail(begin, "expected a rate above 0");
    }
    hz = value;
    return true;
}

// Reads a list with commas and no spaces, such as "cut,no-stop", and collects the bits with OR, so
// a name given twice or one covered by another changes nothing.
bool Reader::errorKinds()
{
    struct Name
    {
        const char* name;
        uint8_t bits;
    };
    using C = TriggerCondition;
    // A name may stand for two errors: "cut" sets both cut bits and "stuck" both line bits.
    // describeTriggerCondition() has a table of its own with the same names, so a new name belongs
    // in both.
    static constexpr Name Names[] = {
        {"cut", C::errorBit(BusError::ByteCutByStart) | C::errorBit(BusError::ByteCutByStop)},
        {"cut-by-start", C::errorBit(BusError::ByteCutByStart)},
        {"cut-by-stop", C::errorBit(BusError::ByteCutByStop)},
        {"no-stop", C::errorBit(BusError::NoStop)},
        {"stuck", C::errorBit(BusError::SdaStuckLow) | C::errorBit(BusError::SclStuckLow)},
        {"sda-stuck", C::errorBit(BusError::SdaStuckLow)},
        {"scl-stuck", C::errorBit(BusError::SclStuckLow)},
    };
    for (;;) {
        const size_t at = pos_;
        const std::string w = word();
        bool known = false;
        for (const Name& n : Names) {
            if (w == n.name) {
                out_.errors |= n.bits;
                known = true;
            }
        }
        if (!known) {
            // The word is empty after "error=" with nothing behind it and after a trailing comma,
            // as in "error=cut,".
            return fail(at, (w.empty() ? std::string("expected")
                                       : "unknown bus error '" + w + "': expected") +
                                " cut, cut-by-start, cut-by-stop, no-stop, stuck, sda-stuck or "
                                "scl-stuck");
        }
        if (peek() != ',') {
            return true;
        }
        ++pos_;
    }
}

// data=[ADDRESS:][r|w:]BYTES, the bytes to the end of the expression.
bool Reader::data()
{
    // The prefix parts end with a colon; the bytes never hold one.
    for (;;) {
        // Looks ahead for a colon before the next space or the end. In "data=0x50:w:12 34" the
        // first pass takes the address and the second the w; the third stops at the space without
        // a colon, so the bytes begin at 12.
        size_t colon = pos_;
        while (colon < text_.size() && !isSpace(text_[colon]) && text_[colon] != ':') {
            ++colon;
        }
        if (colon >= text_.size() || text_[colon] != ':') {
            break;
        }
        const size_t at = pos_;
        if (take("0x")) {
            // take() served as a test here; address() reads the 0x itself, so the position goes
            // back.
            pos_ = at;
            if (!address(at)) {
                return false;
            }
        } else {
            const std::string w = word();
            if (w == "r" || w == "read" || w == "w" || w == "write") {
                if (!direction(w[0] == 'r' ? TriggerCondition::Direction::Read
                                           : TriggerCondition::Direction::Write,
                               at)) {
                    return false;
                }
            } else {
                return fail(at, "expected an address (0x50), r or w before the colon");
            }
        }
        // Something may be left between the part and its colon: in "0x50g:" the address ends
        // before the g.
        if (peek() != ':') {
            return fail(pos_, "expected a colon");
        }
        ++pos_;
    }
    skipSpaces();
    if (peek() == '^') {
        ++pos_;
        out_.dataFromFirst = true;
        skipSpaces();
    }
    while (!atEnd()) {
        if (peek() == '^') {
            return fail(pos_, "^ goes before the first byte only: the data begins there");
        }
        // Checked before the byte is stored, so that dataLength never indexes past MaxDataBytes
        // entries.
        if (out_.dataLength == TriggerCondition::MaxDataBytes) {
            return fail(pos_, "at most " + std::to_string(TriggerCondition::MaxDataBytes) +
                                  " bytes in a data condition");
        }
        uint8_t value = 0;
        uint8_t mask = 0;
        if (!dataByte(value, mask)) {
            return false;
        }
        out_.dataValue[out_.dataLength] = value;
        out_.dataMask[out_.dataLength] = mask;
        ++out_.dataLength;
        skipSpaces();
    }
    if (out_.dataLength == 0) {
        return fail(pos_,
                    "expected the bytes, two hex digits each (? for any digit), as 12 34 ?? 56");
    }
    return true;
}

bool Reader::dataByte(uint8_t& value, uint8_t& mask)
{
    const size_t at = pos_;
    (void)take("0x");
    for (int nibble = 0; nibble < 2; ++nibble) {
        const char c = peek();
        value = static_cast<uint8_t>(value << 4);
        mask = static_cast<uint8_t>(mask << 4);
        if (c == '?') {
            ++pos_;
        } else if (hexDigit(c) >= 0) {
            value = static_cast<uint8_t>(value | hexDigit(c));
            mask = static_cast<uint8_t>(mask | 0xF);
            ++pos_;
        } else {
            // The first message is for a place where nothing of a byte was read. After a digit or
            // a bare 0x the second one quotes what is there, with the offending character unless
            // that is a space or the end: "1g" is shown whole.
            return fail(pos_, nibble == 0 && pos_ == at
                                  ? "expected a byte: two hex digits, ? for any digit"
                                  : "expected a second hex digit (or ?) in " +
                                        shown(at, pos_ + (atEnd() || isSpace(c) ? 0 : 1)));
        }
    }
    // Refuses "1234" and "123": the bytes have to be written apart.
    if (!atEnd() && !isSpace(peek())) {
        return fail(pos_, "expected a space between bytes: two hex digits each");
    }
    return true;
}

// The checks that need the whole expression, because apart from the bytes of data= the terms may
// come in any order: "r nack" and "nack r" mean the same.
bool Reader::finish()
{
    using K = TriggerCondition::Kind;
    if (!haveKind_) {
        if (addressAt_ == std::string_view::npos) {
            // At least one term was read and it was neither a condition nor an address, so it was
            // a direction and directionAt_ is set.
            return fail(directionAt_, "r and w qualify nack, addr= or data=: expected one "
                                      "of them too, as addr=0x50 w");
        }
        out_.kind = K::Address;
        return true;
    }
    const bool qualified = out_.kind == K::Nack || out_.kind == K::Data;
    if (!qualified) {
        // When both an address and a direction are out of place, the message is about the address,
        // wherever it stands.
        const size_t at = addressAt_ != std::string_view::npos ? addressAt_ : directionAt_;
        if (at != std::string_view::npos) {
            return fail(at, std::string(at == addressAt_ ? "addr=" : "r and w") +
                                " cannot go with " + kindName_ +
                                ": only nack, addr= and data= take an address or a direction");
        }
    }
    if (out_.kind == K::Nack && out_.nackOf == TriggerCondition::NackOf::Data &&
        out_.direction == TriggerCondition::Direction::Read) {
        return fail(directionAt_, "nack=data is a NACK of a written byte (a master ends "
                                  "every read with one): it cannot go with r");
    }
    // "rate<90k rate>110k" takes what lies outside 90k to 110k and passes. "rate<110k rate>90k" is
    // refused, since any rate is below the one or above the other. A limit of 0 is one that was
    // not given.
    if (out_.kind == K::Rate && out_.rateBelow > 0 && out_.rateAbove > 0 &&
        out_.rateBelow > out_.rateAbove) {
        // Both offsets are set here, as both limits are above 0, so the larger one is the later
        // term, the one that completed the contradiction.
        return fail(std::max(rateBelowAt_, rateAboveAt_),
                    "rate<" + rateText(out_.rateBelow) + " with rate>" + rateText(out_.rateAbove) +
                        " takes every rate: for a rate outside a range give rate<LOW rate>HIGH");
    }
    return true;
}

// Three digits for a 10-bit address and two for a 7-bit one, because the reader takes the width
// from the digit count: a 10-bit 0x050 written as 0x50 would come back as a 7-bit address.
std::string addressText(const TriggerCondition& c)
{
    return "0x" + hex(c.address, c.tenBit ? 3 : 2);
}

} // namespace

// On a refusal `error` is filled and `condition` keeps its old value; on success `error` is left
// untouched. The reader works on a local condition for this reason, as it resets and fills its
// target while it goes.
bool parseTriggerCondition(std::string_view expression, TriggerCondition& condition,
                           TriggerError& error)
{
    TriggerCondition parsed;
    Reader reader(expression, parsed, error);
    if (!reader.read()) {
        return false;
    }
    condition = parsed;
    return true;
}

std::string formatTriggerError(std::string_view expression, const TriggerError& error)
{
    // Three lines without a final line feed: the message, the expression, and the caret. The last
    // two have the same indent of two spaces, on which the caret's position relies.
    std::string out = "trigger \"" + std::string(expression) + "\": column " +
                      std::to_string(error.column) + ": " + error.message + "\n  ";
    out += expression;
    out += "\n  ";
    // Under the expression, tabs kept so that the caret lines up.
    size_t column = 1;
    // Counts characters as Reader::fail() does, skipping UTF-8 continuation bytes. Column 3 gives
    // two fill characters and then the caret; a column after the last character puts the caret
    // just behind the expression.
    for (size_t i = 0; i < expression.size() && column < error.column; ++i) {
        const char c = expression[i];
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
            continue;
        }
        out += c == '\t' ? '\t' : ' ';
        ++column;
    }
    out += "^";
    return out;
}

// Writes the condition in the syntax that Reader takes, with one spelling for each meaning:
// "address=0x50 READ" comes back as "addr=0x50 r". Numbers go through number() and so keep nine
// significant digits.
std::string describeTriggerCondition(const TriggerCondition& c)
{
    using K = TriggerCondition::Kind;
    const char* direction = c.direction == TriggerCondition::Direction::Read    ? "r"
                            : c.direction == TriggerCondition::Direction::Write ? "w"
                                                                                : "";
    std::string out;
    switch (c.kind) {
    case K::Nack:
        out = c.nackOf == TriggerCondition::NackOf::Address ? "nack=addr"
              : c.nackOf == TriggerCondition::NackOf::Data  ? "nack=data"
                                                            : "nack";
        if (c.hasAddress) {
            out += " addr=" + addressText(c);
        }
        // An empty string means that neither r nor w was asked for, so nothing is written.
        if (*direction != '\0') {
            out += std::string(" ") + direction;
        }
        return out;
    case K::Address:
        out = "addr=" + addressText(c);
        if (*direction != '\0') {
            out += std::string(" ") + direction;
        }
        return out;
    case K::Data:
        out = "data=";
        // Address and direction go into the prefix here, since after the bytes they could not be
        // read back.
        if (c.hasAddress) {
            out += addressText(c) + ":";
        }
        if (*direction != '\0') {
            out += std::string(direction) + ":";
        }
        if (c.dataFromFirst) {
            out += '^';
        }
        for (size_t i = 0; i < c.dataLength; ++i) {
            if (i > 0) {
                out += ' ';
            }
            const std::string digits = hex(c.dataValue[i], 2);
            // Each half of the mask decides about its own digit: value 0x10 with mask 0xF0 is
            // written as "1?".
            out += (c.dataMask[i] & 0xF0) != 0 ? digits[0] : '?';
            out += (c.dataMask[i] & 0x0F) != 0 ? digits[1] : '?';
        }
        return out;
    case K::Error: {
        using C = TriggerCondition;
        const uint8_t all = C::AllErrors;
        if ((c.errors & all) == all) {
            return "error";
        }
        struct Part
        {
            uint8_t bits;
            const char* name;
        };
        // The pairs have to come before their single members. With both cut bits set, "cut"
        // matches and takes them out of `left`, so neither single name follows; with one bit set
        // the pair does not match and the single name is written. Both cut bits and NoStop give
        // "error=cut,no-stop".
        const Part parts[] = {
            {uint8_t(C::errorBit(BusError::ByteCutByStart) | C::errorBit(BusError::ByteCutByStop)),
             "cut"},
            {C::errorBit(BusError::ByteCutByStart), "cut-by-start"},
            {C::errorBit(BusError::ByteCutByStop), "cut-by-stop"},
            {C::errorBit(BusError::NoStop), "no-stop"},
            {uint8_t(C::errorBit(BusError::SdaStuckLow) | C::errorBit(BusError::SclStuckLow)),
             "stuck"},
            {C::errorBit(BusError::SdaStuckLow), "sda-stuck"},
            {C::errorBit(BusError::SclStuckLow), "scl-stuck"},
        };
        uint8_t left = c.errors & all;
        out = "error=";
        bool first = true;
        for (const Part& p : parts) {
            if ((left & p.bits) == p.bits) {
                out += first ? "" : ",";
                out += p.name;
                left = static_cast<uint8_t>(left & ~p.bits);
                first = false;
            }
        }
        return out;
    }
    case K::Stretch:
        return "stretch>" + timeText(c.stretchSeconds);
    case K::Rate:
        if (c.rateBelow > 0) {
            out = "rate<" + rateText(c.rateBelow);
        }
        if (c.rateAbove > 0) {
            // The space is needed when a lower-than limit was written before it: "rate<90k
            // rate>110k".
            out += (out.empty() ? "rate>" : " rate>") + rateText(c.rateAbove);
        }
        return out;
    case K::Lost:
        return "lost";
    }
    // Reached when `kind` holds none of the enumerators above; the text is then empty.
    return out;
}

// Compares fields that the kind does not use as well, so a leftover value in one of them makes two
// conditions differ. The times and rates are compared exactly: two conditions can have the same
// description, which is rounded to nine digits, and still be unequal.
bool operator==(const TriggerCondition& a, const TriggerCondition& b)
{
    return a.kind == b.kind && a.nackOf == b.nackOf && a.direction == b.direction &&
           a.hasAddress == b.hasAddress && a.tenBit == b.tenBit && a.address == b.address &&
           a.dataLength == b.dataLength && a.dataFromFirst == b.dataFromFirst &&
           a.dataValue == b.dataValue && a.dataMask == b.dataMask && a.errors == b.errors &&
           a.stretchSeconds == b.stretchSeconds && a.rateBelow == b.rateBelow &&
           a.rateAbove == b.rateAbove;
}

} // namespace morvek
