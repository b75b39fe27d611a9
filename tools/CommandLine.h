// How every Morvek program reads its command line: Qt's parser for the syntax
// (--name value or --name=value, -h, "--" ends the options, "-" is an
// argument), one set of rules for numbers, and one shape for help, version
// and usage errors. A command describes its options once, each in one call;
// the help text, the usage line and the error messages follow from that.
//
// Numbers, in every option of every program: decimal digits, or 0x and
// hexadecimal digits for whole numbers; a fraction and an exponent where the
// option takes fractions ("0.5", "1e-3"). No sign, no spaces, nothing after
// the number; "inf" and "nan" are not numbers. A value outside the option's
// range is refused, not clamped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvek::cli {

// A whole number in [low, high]; false (and `out` untouched) otherwise.
bool parseWholeNumber(std::string_view text, uint64_t low, uint64_t high, uint64_t& out);
// A finite number in [low, high], or (low, high] when `lowIncluded` is false.
bool parseRealNumber(std::string_view text, double low, double high, bool lowIncluded, double& out);

// A number of samples a second, with an optional k or M: "24M", "923k",
// "24000000", "1.5M". False for anything else, or outside 1 S/s .. 1 GS/s.
bool parseSampleRate(std::string_view text, double& rate);

// The values an option takes, as its help and its messages list them:
// "a, b or c".
std::string choiceList(const std::vector<std::string>& choices);
// The `name`s of a table's entries as such a list, each followed by
// `note(entry, index)` ("923k (default), 1M, ...").
template <typename Table, typename Note> std::string choiceList(const Table& table, Note note)
{
    std::vector<std::string> choices;
    for (const auto& entry : table) {
        choices.push_back(entry.name + std::string(note(entry, choices.size())));
    }
    return choiceList(choices);
}
template <typename Table> std::string choiceList(const Table& table)
{
    return choiceList(table, [](const auto&, size_t) { return ""; });
}

// The values an option takes, and how its messages name them ("a bit index
// 0..7": "invalid value '8' for --sda (expected a bit index 0..7)").
struct WholeRange
{
    uint64_t low;
    uint64_t high;
    const char* expected;
};
struct RealRange
{
    double low;
    double high;
    bool lowIncluded;
    const char* expected;
};

// Ranges more than one program uses.
inline constexpr WholeRange BitIndex{0, 7, "a bit index 0..7"};

class CommandLine
{
public:
    // `program` names the program in messages and help ("morvek-cli decode");
    // `description` is the help's paragraph, lines already broken.
    CommandLine(std::string program, std::string description);

    // An option without a value: `value` becomes true when it is given.
    void flag(const char* name, const char* help, bool& value);
    // An option with a whole-number value. `value` keeps its default unless
    // the option is given.
    template <typename Integer>
    void whole(const char* name, const char* valueName, const char* help, Integer& value,
               const WholeRange& range)
    {
        addValue(name, valueName, help, range.expected, [&value, range](std::string_view text) {
            uint64_t number = 0;
            if (!parseWholeNumber(text, range.low, range.high, number)) {
                return false;
            }
            value = static_cast<Integer>(number);
            return true;
        });
    }
    void real(const char* name, const char* valueName, const char* help, double& value,
              const RealRange& range);
    // An option whose value is a non-empty string: a file name, unless
    // `expected` names what else it is ("vcd", "capture or wall"); an empty
    // value is refused with that description.
    void text(const char* name, const char* valueName, const char* help, std::string& value,
              const char* expected = "a file name");
    // The same, given any number of times: each value is appended, in order.
    void texts(const char* name, const char* valueName, const char* help,
               std::vector<std::string>& values, const char* expected);
    // An argument after the options, shown in the usage line as `syntax`
    // ("[FILE|-]"). `required` ones must be given; at most one optional one
    // comes last.
    void argument(const char* syntax, const char* expected, std::string& value, bool required);

    enum class Outcome
    {
        Run,     // options read; the program goes on
        Help,    // --help was given
        Version, // --version was given
        Error,   // a usage error; message() says which
    };
    // Reads argv[1] to argv[argc - 1] without printing anything.
    Outcome read(int argc, char* const* argv);
    // The usage error of the last read(), without the program's name.
    const std::string& message() const { return message_; }

    // read() with the conventional answers printed: the help or the version
    // on standard output (exit status 0), a usage error on standard error
    // (status 2). Returns -1 when the program should run, else the status.
    int parse(int argc, char* const* argv);

    std::string helpText() const;
    std::string versionText() const;

private:
    struct Option
    {
        std::string name;
        std::string valueName; // empty for a flag
        std::string help;
        std::string expected;
        std::function<bool(std::string_view)> set;
        bool* flag = nullptr;
    };
    struct Argument
    {
        std::string syntax;
        std::string expected;
        std::string* value;
        bool required;
    };

    void addValue(const char* name, const char* valueName, const char* help, const char* expected,
                  std::function<bool(std::string_view)> set);
    const Option* find(std::string_view name) const;

    std::string program_;
    std::string description_;
    std::vector<Option> options_;
    std::vector<Argument> arguments_;
    std::string message_;
};

} // namespace morvek::cli
