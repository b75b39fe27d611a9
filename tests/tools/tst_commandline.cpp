// The command-line reader every program uses: the number rules, the syntax
// Qt's parser gives us, and the messages that name the option at fault.
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "BusStimulus.h"
#include "CaptureRates.h"
#include "CommandLine.h"

using morvek::cli::CommandLine;

namespace {

// The options of a typical command, with their defaults.
struct Options
{
    // A field keeps its value here when its option is absent, so these defaults are also what the
    // "defaults" row of readArguments_data expects. The 0.0 of seconds lies outside the range
    // Seconds accepts; that row still expects the outcome Run, so a default need not pass the
    // option's own check.
    int bit = 0;
    uint64_t seed = 1;
    double seconds = 0.0;
    std::string raw;
    bool simulate = false;
    std::string out;
    std::string input = "-";
};

// The text completes the "expected ..." part of an error message, so changing it also changes a
// row of usageErrors_data.
constexpr morvek::cli::RealRange Seconds{0.0, 86400.0, /*lowIncluded=*/false,
                                         "a number of seconds above 0 and at most 86400"};
// The range fills all 64 bits, so no number that fits in uint64_t is out of range.
constexpr morvek::cli::WholeRange Seed{0, UINT64_MAX, "a seed"};

// Ties each option to a field of `options`, which read() fills in, so `options` must still exist
// when read() is called. The order of the calls is the order of the usage line and the option list
// that helpText compares.
void describe(CommandLine& commandLine, Options& options)
{
    commandLine.whole("sda", "N", "bit of SDA", options.bit, morvek::cli::BitIndex);
    commandLine.whole("seed", "N", "seed", options.seed, Seed);
    commandLine.real("seconds", "S", "how long", options.seconds, Seconds);
    commandLine.text("raw", "FILE", "raw file", options.raw);
    commandLine.flag("simulate", "emulated probe", options.simulate);
    // A one-letter name is given with a single dash, as in "-o x.vcd"; the longer names take two.
    commandLine.text("o", "OUT", "output file", options.out);
    commandLine.argument("[FILE|-]", "an input file", options.input, /*required=*/false);
}

// Runs one command line through a fresh CommandLine, as main() would. The message is copied out
// because the reader ends with this function.
CommandLine::Outcome readArgs(const QStringList& args, Options& options, std::string& message)
{
    CommandLine commandLine("morvek-test", "");
    describe(commandLine, options);
    std::vector<QByteArray> bytes{"morvek-test"};
    for (const QString& a : args) {
        // Latin-1 turns each character up to U+00FF into one byte.
        bytes.push_back(a.toLatin1());
    }
    // The pointers lead into the arrays held by `bytes`, so `bytes` must stay alive and unchanged
    // until read() returns.
    std::vector<char*> argv;
    for (QByteArray& b : bytes) {
        argv.push_back(b.data());
    }
    // Like the argv of main(), the array ends in a null pointer that the count leaves out: for
    // {"--sda", "5"} the count is 3 and argv has 4 entries.
    argv.push_back(nullptr);
    const CommandLine::Outcome outcome = commandLine.read(int(bytes.size()), argv.data());
    message = commandLine.message();
    return outcome;
}

} // namespace

// Lets Outcome be the type of a test column. The macro has to stand at global scope, before the
// first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(CommandLine::Outcome)

class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the slots by name and runs them in this order; a slot ending in _data fills
    // the table for the slot of the same name without that ending, which then runs once per row.
    void wholeNumbers_data();
    void wholeNumbers();
    void realNumbers_data();
    void realNumbers();
    void readArguments_data();
    void readArguments();
    void usageErrors_data();
    void usageErrors();
    void bytesSurvive();
    void repeatedValues();
    void helpText();
    void choiceList_data();
    void choiceList();
    void captureRates_data();
    void captureRates();
    void captureRatesInOrder();
    void noCaptureRate_data();
    void noCaptureRate();
    void busSpeeds_data();
    void busSpeeds();
};

// The rows are judged against the range 0 to 255 that wholeNumbers passes. In rows that must fail,
// the value column is only a filler.
void tst_CommandLine::wholeNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint64>("value");
    QTest::newRow("zero") << "0" << true << quint64(0);
    QTest::newRow("top of range") << "255" << true << quint64(255);
    // Read as octal, as C does with a leading zero, this would be 8.
    QTest::newRow("leading zeros are decimal") << "010" << true << quint64(10);
    QTest::newRow("hexadecimal") << "0x1F" << true << quint64(31);
    QTest::newRow("upper-case 0X") << "0Xff" << true << quint64(255);
    QTest::newRow("above range") << "256" << false << quint64(0);
    QTest::newRow("empty") << "" << false << quint64(0);
    QTest::newRow("sign") << "+5" << false << quint64(0);
    QTest::newRow("negative") << "-1" << false << quint64(0);
    QTest::newRow("space before") << " 5" << false << quint64(0);
    QTest::newRow("space after") << "5 " << false << quint64(0);
    QTest::newRow("trailing letters") << "5x" << false << quint64(0);
    QTest::newRow("fraction") << "1.0" << false << quint64(0);
    QTest::newRow("bare 0x") << "0x" << false << quint64(0);
    QTest::newRow("hex without digits after") << "0xg" << false << quint64(0);
    // The number needs more than 64 bits; it must be refused, not wrapped round to a value that
    // might fall in range.
    QTest::newRow("overflow") << "99999999999999999999999" << false << quint64(0);
}

void tst_CommandLine::wholeNumbers()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(quint64, value);
    // A value that no row can produce, as it is above 255: if a failed parse writes to `out`, the
    // last comparison shows it.
    uint64_t out = 12345;
    QCOMPARE(morvek::cli::parseWholeNumber(text.toStdString(), 0, 255, out), ok);
    QCOMPARE(out, ok ? value : quint64(12345));
}

// The range is that of the seconds option: 0 excluded, 86400 included. As with whole numbers, the
// value in a failing row is a filler.
void tst_CommandLine::realNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    QTest::newRow("whole") << "3" << true << 3.0;
    QTest::newRow("fraction") << "0.5" << true << 0.5;
    QTest::newRow("no leading digit") << ".25" << true << 0.25;
    QTest::newRow("no trailing digit") << "2." << true << 2.0;
    QTest::newRow("exponent") << "1e-3" << true << 0.001;
    QTest::newRow("top of range, included") << "86400" << true << 86400.0;
    QTest::newRow("bottom of range, excluded") << "0" << false << 0.0;
    QTest::newRow("above range") << "86400.5" << false << 0.0;
    QTest::newRow("negative") << "-1" << false << 0.0;
    QTest::newRow("sign") << "+1" << false << 0.0;
    QTest::newRow("lone point") << "." << false << 0.0;
    QTest::newRow("exponent without digits") << "1e" << false << 0.0;
    // The C library's strtod accepts this text, "inf" and "0x10" alike, so these rows pin down
    // that the option's syntax is narrower.
    QTest::newRow("nan") << "nan" << false << 0.0;
    QTest::newRow("inf") << "inf" << false << 0.0;
    QTest::newRow("hexadecimal") << "0x10" << false << 0.0;
    // Beyond the largest double, about 1.8e308.
    QTest::newRow("huge") << "1e999" << false << 0.0;
    QTest::newRow("trailing unit") << "5s" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
}

void tst_CommandLine::realNumbers()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(double, value);
    // Negative and so outside the range: it must still be there after a refused text.
    double out = -7.0;
    QCOMPARE(morvek::cli::parseRealNumber(text.toStdString(), 0.0, 86400.0,
                                          /*lowIncluded=*/false, out),
             ok);
    QCOMPARE(out, ok ? value : -7.0);
}

// The columns after `outcome` count only in rows that expect Run. The value of -o has no column;
// readArguments checks it apart.
void tst_CommandLine::readArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<CommandLine::Outcome>("outcome");
    QTest::addColumn<int>("bit");
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<bool>("simulate");
    QTest::addColumn<QString>("input");
    using O = CommandLine::Outcome;
    QTest::newRow("defaults") << QStringList{} << O::Run << 0 << quint64(1) << 0.0 << "" << false
                              << "-";
    QTest::newRow("separate values")
        << QStringList{"--sda", "5", "--seconds", "0.5", "--raw", "x.raw", "in.raw"} << O::Run << 5
        << quint64(1) << 0.5 << "x.raw" << false << "in.raw";
    QTest::newRow("joined values") << QStringList{"--sda=6", "--seed=0x10", "--simulate"} << O::Run
                                   << 6 << quint64(16) << 0.0 << "" << true << "-";
    QTest::newRow("options after the argument")
        << QStringList{"in.raw", "--sda", "2"} << O::Run << 2 << quint64(1) << 0.0 << "" << false
        << "in.raw";
    // The target is overwritten by each valid value, so 3 remains; the values before it are still
    // checked, as "first of two values bad" in usageErrors_data shows.
    QTest::newRow("last value counts") << QStringList{"--sda", "1", "--sda", "3"} << O::Run << 3
                                       << quint64(1) << 0.0 << "" << false << "-";
    QTest::newRow("dash is standard input")
        << QStringList{"-"} << O::Run << 0 << quint64(1) << 0.0 << "" << false << "-";
    // After "--" even the name of a known option is a plain argument: it lands in `input`, and the
    // bit stays 0.
    QTest::newRow("double dash ends the options")
        << QStringList{"--", "--sda"} << O::Run << 0 << quint64(1) << 0.0 << "" << false << "--sda";
    QTest::newRow("short option") << QStringList{"-o", "x.vcd", "--sda", "1"} << O::Run << 1
                                  << quint64(1) << 0.0 << "" << false << "-";
    // Read as an option, "-odd.raw" would be -o with the value "dd.raw"; following --raw, it must
    // be taken whole as that option's value.
    QTest::newRow("a value may start with a dash")
        << QStringList{"--raw", "-odd.raw"} << O::Run << 0 << quint64(1) << 0.0 << "-odd.raw"
        << false << "-";
    // This is 2^64 - 1, the upper end of Seed. A detour through a signed 64-bit integer or a
    // double could not hold it exactly.
    QTest::newRow("largest seed") << QStringList{"--seed", "18446744073709551615"} << O::Run << 0
                                  << quint64(UINT64_MAX) << 0.0 << "" << false << "-";
    // The 9 is out of range for --sda and would be an error by itself; a request for help takes
    // precedence, and no message is left.
    QTest::newRow("help") << QStringList{"--sda", "9", "--help"} << O::Help << 0 << quint64(1)
                          << 0.0 << "" << false << "-";
    QTest::newRow("short help") << QStringList{"-h"} << O::Help << 0 << quint64(1) << 0.0 << ""
                                << false << "-";
    QTest::newRow("version") << QStringList{"--version"} << O::Version << 0 << quint64(1) << 0.0
                             << "" << false << "-";
}

void tst_CommandLine::readArguments()
{
    QFETCH(QStringList, args);
    QFETCH(CommandLine::Outcome, outcome);
    Options options;
    std::string message;
    QCOMPARE(readArgs(args, options, message), outcome);
    QCOMPARE(QString::fromStdString(message), QString());
    // After help or version a program does not go on to use its options, so their values are left
    // unchecked.
    if (outcome != CommandLine::Outcome::Run) {
        return;
    }
    // QTEST compares with the named column of the current row, so these columns need no QFETCH.
    QTEST(options.bit, "bit");
    QTEST(quint64(options.seed), "seed");
    QTEST(options.seconds, "seconds");
    QTEST(QString::fromStdString(options.raw), "raw");
    QTEST(options.simulate, "simulate");
    QTEST(QString::fromStdString(options.input), "input");
    // Only the "short option" row gives -o, and its value is fixed here; a new row with another
    // value for -o would need a column of its own.
    if (args.contains("-o")) {
        QCOMPARE(options.out, std::string("x.vcd"));
    }
}

// The messages are compared in full, so rewording one in the reader, or the text of a range, means
// changing its row here.
void tst_CommandLine::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown long option")
        << QStringList{"--bogus", "1"} << "unknown option '--bogus'";
    // Only the name is quoted; the "=1" is dropped.
    QTest::newRow("unknown option with a value")
        << QStringList{"--bogus=1"} << "unknown option '--bogus'";
    QTest::newRow("unknown short option") << QStringList{"-x"} << "unknown option '-x'";
    // The option stands last, so nothing follows that could be its value.
    QTest::newRow("missing value") << QStringList{"in.raw", "--sda"}
                                   << "option '--sda' needs a value (expected a bit index 0..7)";
    QTest::newRow("value for a flag")
        << QStringList{"--simulate=1"} << "option '--simulate' takes no value";
    QTest::newRow("out of range") << QStringList{"--sda", "8"}
                                  << "invalid value '8' for --sda (expected a bit index 0..7)";
    QTest::newRow("not a number") << QStringList{"--seconds=abc"}
                                  << "invalid value 'abc' for --seconds (expected a number of "
                                     "seconds above 0 and at most 86400)";
    QTest::newRow("first of two values bad")
        << QStringList{"--sda", "9", "--sda", "1"}
        << "invalid value '9' for --sda (expected a bit index 0..7)";
    // An equals sign with nothing after it does give a value, an empty one; hence "invalid value"
    // and not "needs a value".
    QTest::newRow("empty file name")
        << QStringList{"--raw="} << "invalid value '' for --raw (expected a file name)";
    QTest::newRow("short option without its value")
        << QStringList{"-o"} << "option '-o' needs a value (expected a file name)";
    QTest::newRow("one argument too many")
        << QStringList{"a.raw", "b.raw"} << "unexpected argument 'b.raw'";
}

void tst_CommandLine::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    Options options;
    std::string got;
    QCOMPARE(readArgs(args, options, got), CommandLine::Outcome::Error);
    QCOMPARE(QString::fromStdString(got), message);
}

// A file name that is not UTF-8 reaches the program byte for byte.
void tst_CommandLine::bytesSurvive()
{
    // The arguments are built as char arrays, without readArgs, so that no QString conversion
    // comes between these bytes and read().
    CommandLine commandLine("morvek-test", "");
    Options options;
    describe(commandLine, options);
    char program[] = "morvek-test";
    char raw[] = "--raw";
    // The byte FF occurs nowhere in valid UTF-8, and the 80 that begins `input` is a continuation
    // byte with nothing before it. A round trip through a UTF-8 string would replace them.
    char name[] = "caf\xe9\xff.raw";
    char input[] = "\x80in";
    char* argv[] = {program, raw, name, input, nullptr};
    QCOMPARE(commandLine.read(4, argv), CommandLine::Outcome::Run);
    QCOMPARE(options.raw, std::string(name));
    QCOMPARE(options.input, std::string(input));
}

// An option given any number of times keeps every value, in order; an
// empty one is refused like any text option's.
void tst_CommandLine::repeatedValues()
{
    // Each call makes a new CommandLine, so only `values` and `message` carry over from one call
    // to the next.
    const auto read = [](const std::vector<const char*>& args, std::vector<std::string>& values,
                         std::string& message) {
        CommandLine commandLine("morvek-test", "");
        commandLine.texts("map", "FILE", "a map", values);
        std::vector<QByteArray> bytes{"morvek-test"};
        for (const char* a : args) {
            bytes.emplace_back(a);
        }
        std::vector<char*> argv;
        for (QByteArray& b : bytes) {
            argv.push_back(b.data());
        }
        argv.push_back(nullptr);
        const CommandLine::Outcome outcome = commandLine.read(int(bytes.size()), argv.data());
        message = commandLine.message();
        return outcome;
    };
    std::vector<std::string> values;
    std::string message;
    QCOMPARE(read({"--map", "a", "--map=b", "--map", "a"}, values, message),
             CommandLine::Outcome::Run);
    // The second "a" stays: repeats are not merged, and the joined and separate forms keep their
    // common order.
    QCOMPARE(values, (std::vector<std::string>{"a", "b", "a"}));
    // Emptied so that the next check shows that a command line without --map adds nothing.
    values.clear();
    QCOMPARE(read({}, values, message), CommandLine::Outcome::Run);
    QVERIFY(values.empty());
    QCOMPARE(read({"--map", "a", "--map="}, values, message), CommandLine::Outcome::Error);
    QCOMPARE(message, std::string("invalid value '' for --map (expected a file name)"));
}

void tst_CommandLine::helpText()
{
    CommandLine commandLine("morvek-test", "Does a test.\n");
    Options options;
    describe(commandLine, options);
    // Too long a name for the first usage line, and the widest in the option list. It may share
    // the target of --simulate because nothing is read here.
    commandLine.flag("a-very-long-option-name-that-wraps", "and a long help", options.simulate);
    const std::string help = commandLine.helpText();
    // The first usage line is 79 characters long and "[-o OUT]" would take it to 88, so it moves
    // down, indented to the 19 characters of "usage: morvek-test ". In the list, the help texts
    // line up two spaces after the longest name.
    const std::string expected =
        "usage: morvek-test [--sda N] [--seed N] [--seconds S] [--raw FILE] [--simulate]\n"
        "                   [-o OUT] [--a-very-long-option-name-that-wraps] [FILE|-]\n"
        "\n"
        "Does a test.\n"
        "\n"
        "options:\n"
        "  --sda N                               bit of SDA\n"
        "  --seed N                              seed\n"
        "  --seconds S                           how long\n"
        "  --raw FILE                            raw file\n"
        "  --simulate                            emulated probe\n"
        "  -o OUT                                output file\n"
        "  --a-very-long-option-name-that-wraps  and a long help\n"
        "  -h, --help                            show this help\n"
        "  --version                             show the version\n";
    QCOMPARE(QString::fromStdString(help), QString::fromStdString(expected));
}

void tst_CommandLine::choiceList_data()
{
    QTest::addColumn<QStringList>("choices");
    QTest::addColumn<QString>("list");
    QTest::newRow("one") << QStringList{"vcd"} << "vcd";
    QTest::newRow("two") << QStringList{"capture", "wall"} << "capture or wall";
    // Commas separate all but the last two, which are joined by "or"; a note in brackets is passed
    // through as part of its choice.
    QTest::newRow("three") << QStringList{"a", "b (note)", "c"} << "a, b (note) or c";
}

void tst_CommandLine::choiceList()
{
    QFETCH(QStringList, choices);
    QFETCH(QString, list);
    std::vector<std::string> names;
    for (const QString& choice : choices) {
        names.push_back(choice.toStdString());
    }
    QCOMPARE(QString::fromStdString(morvek::cli::choiceList(names)), list);
}

// Each rate's name, read as --rate reads it, is the rate of its setting, and
// that rate leads back to the same entry.
void tst_CommandLine::captureRates_data()
{
    QTest::addColumn<int>("index");
    // The rows come from the table itself, so a new entry is tested without a change here.
    for (size_t i = 0; i < std::size(morvek::probe::CaptureRates); ++i) {
        QTest::newRow(morvek::probe::CaptureRates[i].name) << int(i);
    }
}

void tst_CommandLine::captureRates()
{
    QFETCH(int, index);
    // A reference, not a copy: findCaptureRate returns a pointer into the table, and the
    // comparisons below are of addresses.
    const morvek::probe::CaptureRate& entry = morvek::probe::CaptureRates[index];
    double named = 0;
    QVERIFY(morvek::cli::parseSampleRate(entry.name, named));
    const double rate = morvek::probe::captureRateHz(entry.periods);
    // A name may be rounded, so it can differ from the computed rate by one part in a thousand,
    // which is about 923 S/s at 923 kS/s.
    QVERIFY2(std::abs(rate - named) <= 1e-3 * rate, qPrintable(QString::number(rate)));
    QCOMPARE(morvek::probe::findCaptureRate(named), &entry);
    QCOMPARE(morvek::probe::findCaptureRate(rate), &entry);
    // The firmware must accept the setting.
    const auto& accepted = morvek::probe::GpifPeriods;
    // A setting of 0 stands for the loop, which uses no waveform and so is not in GpifPeriods.
    QVERIFY(entry.periods == 0 || std::find(std::begin(accepted), std::end(accepted),
                                            entry.periods) != std::end(accepted));
}

// The selector and the advice take the list as it stands: the loop (the
// default) first, every rate of the waveform image once, slowest first.
void tst_CommandLine::captureRatesInOrder()
{
    const auto& rates = morvek::probe::CaptureRates;
    QCOMPARE(int(rates[0].periods), 0);
    // The extra entry is the loop. captureRates requires each non-zero setting to be in
    // GpifPeriods, and the strict rise below rules out repeats, so equal counts mean that no
    // period is missing.
    QCOMPARE(std::size(rates), 1 + std::size(morvek::probe::GpifPeriods));
    for (size_t i = 1; i < std::size(rates); ++i) {
        QVERIFY2(morvek::probe::captureRateHz(rates[i].periods) >
                     morvek::probe::captureRateHz(rates[i - 1].periods),
                 rates[i].name);
    }
}

// These rows limit how loosely findCaptureRate may match; captureRates sets the other bound, as a
// rounded name must still find its entry.
void tst_CommandLine::noCaptureRate_data()
{
    QTest::addColumn<double>("rate");
    QTest::newRow("between two rates") << 5e6;
    QTest::newRow("the interface clock") << 48e6;
    QTest::newRow("the loop, 1 kS/s off") << 924.1e3;
    // One part in 24 million, far less than the rounding captureRates allows in a name: near
    // misses are not snapped to the closest rate.
    QTest::newRow("a waveform rate, 1 S/s off") << 24e6 + 1;
}

void tst_CommandLine::noCaptureRate()
{
    QFETCH(double, rate);
    QVERIFY(morvek::probe::findCaptureRate(rate) == nullptr);
}

// Each bus mode's name leads to its mode and back, and is the clock the
// emulated bus runs in that mode.
void tst_CommandLine::busSpeeds_data()
{
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < std::size(morvek::probe::BusSpeeds); ++i) {
        QTest::newRow(morvek::probe::BusSpeeds[i].name) << int(i);
    }
}

void tst_CommandLine::busSpeeds()
{
    QFETCH(int, index);
    const char* name = morvek::probe::BusSpeeds[index].name;
    auto speed = morvek::sim::I2cSpeed::Standard;
    QVERIFY(morvek::sim::parseI2cSpeed(name, speed));
    // The position in BusSpeeds must equal the numeric value of the I2cSpeed enumerator, so the
    // table and the enumeration have to be reordered together.
    QCOMPARE(int(speed), index);
    QCOMPARE(std::string(morvek::sim::i2cSpeedName(speed)), std::string(name));
    double clock = 0;
    // The name must also read as a number in the notation of --rate, which gives the clock to
    // compare with the timing of the emulated bus.
    QVERIFY(morvek::cli::parseSampleRate(name, clock));
    QCOMPARE(clock, morvek::sim::I2cTiming::forSpeed(speed).clockHz);
}

// Supplies a main() with a QCoreApplication and no GUI. The .moc include must follow because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
