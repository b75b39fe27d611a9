/*
 * Turns a program's arguments into values in the caller's own variables, and writes its help,
 * version and usage-error texts. The describing calls fill two tables, options_ and arguments_,
 * whose entries point at those variables. read() declares the options to Qt's parser, lets it
 * split the arguments, then runs the options' converters and copies the positional texts; parse()
 * wraps read() and prints. The options have to be described before read() or helpText(), which
 * work from the tables, and the variables have to outlive read(). The number parsers check the
 * spelling themselves before converting, and write a result only on success.
 */
#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace morvek::cli {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Counts the digits that start at `at`, without converting them. An `at` equal to the size gives
// 0, which parseRealNumber() needs for "5.", where it asks for digits after the last character.
size_t digitsAt(std::string_view text, size_t at)
{
    size_t n = 0;
    while (at + n < text.size() && isDigit(text[at + n])) {
        ++n;
    }
    return n;
}

// Arguments go through Qt as Latin-1, one character per byte, so that a file
// name that is not valid UTF-8 comes back out byte for byte. Option names are
// ASCII, which reads the same either way.
QString fromBytes(const char* bytes)
{
    return QString::fromLatin1(bytes);
}

std::string toBytes(const QString& text)
{
    return text.toLatin1().toStdString();
}

constexpr size_t lineWidth = 80;

// Runs of spaces give no empty words: in "a  b" the stretch between the two spaces has no length
// and is skipped. A newline is an ordinary character here.
std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) {
            words.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

// Appends `words` with a space between them, broken into lines of at most
// lineWidth columns where it can; every line after the first is indented by
// `indent` columns. `column` is where the first line already stands.
void appendWrapped(std::string& out, const std::vector<std::string>& words, size_t column,
                   size_t indent)
{
    bool lineEmpty = true;
    for (const std::string& word : words) {
        // The 1 is the space before the word: at column 70 a word of 9 ends at 80 and stays, while
        // one of 10 would reach 81 and moves down. A word that begins a line is not moved, so one
        // longer than the line overruns it.
        if (!lineEmpty && column + 1 + word.size() > lineWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
    }
}

const char helpName[] = "help";
const char versionName[] = "version";

// How an option is typed: -o for a one-letter name, --name otherwise.
std::string dashed(const std::string& name)
{
    return (name.size() == 1 ? "-" : "--") + name;
}

} // namespace

// "0x1F" loses its prefix and is read in base 16 as 31, while "010" is ten, as a leading zero has
// no meaning of its own.
bool parseWholeNumber(std::string_view text, uint64_t low, uint64_t high, uint64_t& out)
{
    int base = 10;
    // The size has to be above 2, so a bare "0x" stays in base 10 and fails on its 'x' below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (base == 10 ? !isDigit(c) : !isHexDigit(c)) {
            return false;
        }
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Checks the grammar by moving `at` over the text, then converts. "1e-3" takes it to 1 after the
// mantissa, 2 after the e, 3 after the sign and 4 after the exponent, which is the size.
// from_chars alone would also take "inf", "nan" and a leading minus.
bool parseRealNumber(std::string_view text, double low, double high, bool lowIncluded, double& out)
{
    // digits [. digits] [e [sign] digits], with digits on at least one side
    // of the point.
    size_t at = digitsAt(text, 0);
    // Counts the digits on both sides of the point, so "5." and ".5" pass with 1 and a lone "."
    // fails with 0.
    size_t mantissa = at;
    if (at < text.size() && text[at] == '.') {
        const size_t fraction = digitsAt(text, at + 1);
        mantissa += fraction;
        at += 1 + fraction;
    }
    if (mantissa == 0) {
        return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        const size_t exponent = digitsAt(text, at);
        if (exponent == 0) {
            return false;
        }
        at += exponent;
    }
    if (at != text.size()) {
        return false;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return false;
    }
    if (value > high || value < low || (!lowIncluded && value == low)) {
        return false;
    }
    out = value;
    return true;
}

CommandLine::CommandLine(std::string program, std::string description)
    : program_(std::move(program)), description_(std::move(description))
{
}

// Leaves `set` empty and stores the address of the caller's bool. read() tells flags from options
// with a value by that pointer, and must not call `set` on a flag.
void CommandLine::flag(const char* name, const char* help, bool& value)
{
    options_.push_back({name, {}, help, {}, {}, &value});
}

// The converter holds the range by value but the target by reference, so the range may be a
// temporary while `value` may not.
void CommandLine::real(const char* name, const char* valueName, const char* help, double& value,
                       const RealRange& range)
{
    addValue(name, valueName, help, range.expected, [&value, range](std::string_view text) {
        return parseRealNumber(text, range.low, range.high, range.lowIncluded, value);
    });
}

void CommandLine::text(const char* name, const char* valueName, const char* help,
                       std::string& value, const char* expected)
{
    addValue(name, valueName, help, expected, [&value](std::string_view text) {
        if (text.empty()) {
            return false;
        }
        value = text;
        return true;
    });
}

void CommandLine::texts(const char* name, const char* valueName, const char* help,
                        std::vector<std::string>& values, const char* expected)
{
    addValue(name, valueName, help, expected, [&values](std::string_view text) {
        if (text.empty()) {
            return false;
        }
        values.emplace_back(text);
        return true;
    });
}

void CommandLine::argument(const char* syntax, const char* expected, std::string& value,
                           bool required)
{
    arguments_.push_back({syntax, expected, &value, required});
}

void CommandLine::addValue(const char* name, const char* valueName, const char* help,
                           const char* expected, std::function<bool(std::string_view)> set)
{
    options_.push_back({name, valueName, help, expected, std::move(set), nullptr});
}

// Knows only the options the program described: "help" and "version" give null. The pointer goes
// into options_, so adding another option can invalidate it.
const CommandLine::Option* CommandLine::find(std::string_view name) const
{
    for (const Option& option : options_) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

// Works in stages and stops at the first problem: syntax, then help and version, then option
// values, then arguments. Targets written before a later error keep their new values.
CommandLine::Outcome CommandLine::read(int argc, char* const* argv)
{
    message_.clear();
    QStringList args{fromBytes(program_.c_str())};
    for (int i = 1; i < argc; ++i) {
        args << fromBytes(argv[i] != nullptr ? argv[i] : "");
    }

    QCommandLineParser parser;
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QString::fromLatin1(helpName)});
    const QCommandLineOption version(QString::fromLatin1(versionName));
    parser.addOption(help);
    parser.addOption(version);
    for (const Option& option : options_) {
        parser.addOption(QCommandLineOption(fromBytes(option.name.c_str()), QString(),
                                            fromBytes(option.valueName.c_str())));
    }

    if (!parser.parse(args)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            // Qt names it without its dashes; one letter came as -x unless
            // it was typed --x.
            const std::string name = toBytes(unknown.first());
            const bool typedLong = name.size() > 1 ||
                                   args.contains(fromBytes(("--" + name).c_str())) ||
                                   std::any_of(args.begin(), args.end(), [&](const QString& a) {
                                       return a.startsWith(fromBytes(("--" + name + "=").c_str()));
                                   });
            message_ = "unknown option '" + std::string(typedLong ? "--" : "-") + name + "'";
            return Outcome::Error;
        }
        // Qt says only that a value is missing or unexpected: find which
        // option, walking the arguments as it does.
        for (qsizetype i = 1; i < args.size(); ++i) {
            const std::string arg = toBytes(args[i]);
            if (arg == "--") {
                break;
            }
            std::string name;
            size_t eq = std::string::npos;
            if (arg.rfind("--", 0) == 0) {
                eq = arg.find('=');
                // "--rate=24M" has its '=' at 6, so the name is the 4 characters after the dashes.
                // Without '=' the count is npos and the whole rest is taken.
                name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
            } else if (arg.size() == 2 && arg[0] == '-') {
                name = arg.substr(1);
            } else {
                continue;
            }
            const Option* option = find(name);
            const bool takesValue = option != nullptr && !option->valueName.empty();
            if (!takesValue && eq != std::string::npos) {
                message_ = "option '" + dashed(name) + "' takes no value";
                return Outcome::Error;
            }
            // ++i runs only for an option whose value is the next argument, and steps over it, so
            // a value that looks like an option is not examined as one. Going past the end means
            // the value is missing.
            if (takesValue && eq == std::string::npos && ++i >= args.size()) {
                message_ = "option '" + dashed(name) + "' needs a value (expected " +
                           option->expected + ")";
                return Outcome::Error;
            }
        }
        message_ = toBytes(parser.errorText());
        return Outcome::Error;
    }
    // Help comes after the syntax check but before the values are looked at: with an out-of-range
    // value --help still shows the help, with an unknown option it is an error. It also wins over
    // --version.
    if (parser.isSet(help)) {
        return Outcome::Help;
    }
    if (parser.isSet(version)) {
        return Outcome::Version;
    }

    // Goes in the order the options were described, so of two bad values the one described first
    // is reported, wherever it stood on the command line.
    for (const Option& option : options_) {
        const QString name = fromBytes(option.name.c_str());
        if (option.flag != nullptr) {
            *option.flag = *option.flag || parser.isSet(name);
            continue;
        }
        // Every value is checked, in order; the last one given counts.
        for (const QString& value : parser.values(name)) {
            const std::string bytes = toBytes(value);
            if (!option.set(bytes)) {
                message_ = "invalid value '" + bytes + "' for " + dashed(option.name) +
                           " (expected " + option.expected + ")";
                return Outcome::Error;
            }
        }
    }

    const QStringList positional = parser.positionalArguments();
    for (qsizetype i = 0; i < positional.size(); ++i) {
        if (static_cast<size_t>(i) >= arguments_.size()) {
            message_ = "unexpected argument '" + toBytes(positional[i]) + "'";
            return Outcome::Error;
        }
        *arguments_[static_cast<size_t>(i)].value = toBytes(positional[i]);
    }
    for (size_t i = static_cast<size_t>(positional.size()); i < arguments_.size(); ++i) {
        if (arguments_[i].required) {
            message_ = "missing " + arguments_[i].syntax + " (" + arguments_[i].expected + ")";
            return Outcome::Error;
        }
    }
    return Outcome::Run;
}

int CommandLine::parse(int argc, char* const* argv)
{
    switch (read(argc, argv)) {
    case Outcome::Run:
        return -1;
    case Outcome::Help:
        std::fputs(helpText().c_str(), stdout);
        return 0;
    case Outcome::Version:
        std::fputs(versionText().c_str(), stdout);
        return 0;
    case Outcome::Error:
        break;
    }
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", program_.c_str(), message_.c_str(),
                 program_.c_str());
    return 2;
}

std::string CommandLine::helpText() const
{
    std::string out = "usage: " + program_;
    // One word per option or argument, so that no "[--name VALUE]" is broken.
    std::vector<std::string> synopsis;
    for (const Option& option : options_) {
        synopsis.push_back("[" + dashed(option.name) + (option.valueName.empty() ? "" : " ") +
                           option.valueName + "]");
    }
    for (const Argument& argument : arguments_) {
        synopsis.push_back(argument.syntax);
    }
    if (!synopsis.empty()) {
        out += ' ';
        // The length so far is both the starting column and the indent: "usage: morvek-cli decode
        // " takes 25 columns, so continued lines begin under the first option.
        appendWrapped(out, synopsis, out.size(), out.size());
    }
    out += '\n';
    if (!description_.empty()) {
        out += "\n" + description_;
        if (description_.back() != '\n') {
            out += '\n';
        }
    }

    struct Row
    {
        std::string names;
        std::string help;
    };
    std::vector<Row> rows;
    for (const Option& option : options_) {
        rows.push_back(
            {dashed(option.name) + (option.valueName.empty() ? "" : " ") + option.valueName,
             option.help});
    }
    rows.push_back({"-h, --help", "show this help"});
    rows.push_back({"--version", "show the version"});
    size_t width = 0;
    for (const Row& row : rows) {
        width = std::max(width, row.names.size());
    }
    out += "\noptions:\n";
    for (const Row& row : rows) {
        std::string line = "  " + row.names;
        // The help of each row starts at column width + 4: two for the margin and at least two
        // between the columns. With a width of 10, "--sda N" makes a line of 9 and gets 5 spaces.
        line.append(width + 4 - line.size(), ' ');
        appendWrapped(line, splitWords(row.help), line.size(), width + 4);
        out += line + "\n";
    }
    return out;
}

// Keeps the first word of the program's name, so "morvek-cli decode" reports as "morvek-cli"; a
// name without a space is kept whole.
std::string CommandLine::versionText() const
{
    return program_.substr(0, program_.find(' ')) + " " + MORVEK_VERSION + "\n";
}

// Takes off the suffix, parses the rest and multiplies: "1.5M" becomes 1.5 and then 1500000.
bool parseSampleRate(std::string_view text, double& rate)
{
    double scale = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'M')) {
        scale = text.back() == 'k' ? 1e3 : 1e6;
        text.remove_suffix(1);
    }
    double value = 0;
    if (!parseRealNumber(text, 0, 1e9, /*lowIncluded=*/false, value)) {
        return false;
    }
    value *= scale;
    // The range is checked again after scaling: "2000M" passes above as 2000 but is 2e9 here, and
    // "0.5" is below 1, so both are refused.
    if (value < 1 || value > 1e9) {
        return false;
    }
    rate = value;
    return true;
}

std::string choiceList(const std::vector<std::string>& choices)
{
    std::string out;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) {
            // The "or" goes before the last choice only, so two choices read "a or b" and a single
            // one has no separator.
            out += i + 1 == choices.size() ? " or " : ", ";
        }
        out += choices[i];
    }
    return out;
}

} // namespace morvek::cli
