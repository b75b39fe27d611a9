// The window programs' command lines: --help, --version and usage errors are
// answered as morvek-cli answers them, on a machine without any display, and
// the window never opens for them.
#include <QtTest>

namespace {

// Runs the window programs as child processes with no display and compares exit code, standard
// output and standard error with what is expected. One table of command lines gives patterns for
// both output channels; a second test takes the version line from the command line program and
// expects the same text under the other name. Both tests go through one helper, which hands back a
// plain record of how the child ended.
struct Run
{
    // These defaults stand for a child that never finished: -1 and CrashExit fail the tests'
    // checks without a separate flag.
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString out;
    QString err;
};

// No display of any kind, and the X11 platform forced: a program that
// constructed its application object would abort instead of answering.
Run runWithoutDisplay(const QString& program, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Replaces an inherited value too: with "offscreen", say, a program could construct its
    // application object and still answer.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run run;
    // Also false when the program could not be started; the kill below then has nothing to do.
    if (!process.waitForFinished(10000)) {
        // A window that opened after all.
        process.kill();
        // Reaps the killed child before `process` is destroyed, which must not happen while it
        // still runs.
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.status = process.exitStatus();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Any name but "morvek" gives the demo's path, so a new program needs its own case here.
QString programPath(const QString& name)
{
    return name == QLatin1String("morvek") ? QStringLiteral(MORVEK_GUI)
                                           : QStringLiteral(MORVEK_DEMO);
}

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    void answersWithoutADisplay_data();
    void answersWithoutADisplay();
    void versionAsTheCommandLineGivesIt_data();
    void versionAsTheCommandLineGivesIt();
};

// Each row must stream its values in the order and with the exact types of these columns.
void StartupTest::answersWithoutADisplay_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Regular expressions over the whole of standard output and error.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    // `arg()` puts the program's name in for %1. The " +" allows any number of padding spaces
    // before a description.
    const QString usage = QStringLiteral("^usage: %1( .*)?\n\n.*\noptions:\n.*"
                                         "  -h, --help +show this help\n"
                                         "  --version +show the version\n$");
    // Both anchors are needed: an empty pattern would match any output.
    const QString nothing = QStringLiteral("^$");
    for (const QString& program : {QStringLiteral("morvek"), QStringLiteral("morvek-demo")}) {
        const QByteArray p = program.toLatin1();
        QTest::newRow(p + " --help") << program << QStringList{QStringLiteral("--help")} << 0
                                     << usage.arg(program) << nothing;
        QTest::newRow(p + " -h") << program << QStringList{QStringLiteral("-h")} << 0
                                 << usage.arg(program) << nothing;
        // At least two numeric parts: "morvek 1.2" matches, "morvek 1" and "morvek 1.2-rc" do not.
        QTest::newRow(p + " --version")
            << program << QStringList{QStringLiteral("--version")} << 0
            << QStringLiteral("^%1 [0-9]+(\\.[0-9]+)+\n$").arg(program) << nothing;
        QTest::newRow(p + " unknown option")
            << program << QStringList{QStringLiteral("--no-such-option")} << 2 << nothing
            << QStringLiteral("^%1: unknown option '--no-such-option'\n"
                              "Run '%1 --help' for usage.\n$")
                   .arg(program);
        QTest::newRow(p + " stray argument")
            << program << QStringList{QStringLiteral("capture.txt")} << 2 << nothing
            << QStringLiteral("^%1: unexpected argument 'capture.txt'\n"
                              "Run '%1 --help' for usage.\n$")
                   .arg(program);
    }
    // Unanchored, as these lines stand in the middle of the help; --screenshot has to come before
    // --bus.
    QTest::newRow("morvek-demo --help names its options")
        << QStringLiteral("morvek-demo") << QStringList{QStringLiteral("--help")} << 0
        << QStringLiteral("\n  --screenshot FOLDER +capture for a few seconds.*"
                          "\n  --bus SPEED +clock of the emulated bus: 100k \\(default\\)")
        << nothing;
    // No closing anchor: whatever follows the message is left open.
    QTest::newRow("morvek-demo --bus without a value")
        << QStringLiteral("morvek-demo") << QStringList{QStringLiteral("--bus")} << 2 << nothing
        << QStringLiteral("^morvek-demo: option '--bus' needs a value");
    QTest::newRow("morvek-demo --bus of no bus mode")
        << QStringLiteral("morvek-demo")
        << QStringList{QStringLiteral("--bus"), QStringLiteral("3M")} << 2 << nothing
        << QStringLiteral(
               "^morvek-demo: invalid value '3M' for --bus \\(expected 100k, 400k or 1M\\)\n$");
}

void StartupTest::answersWithoutADisplay()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Run run = runWithoutDisplay(programPath(program), arguments);
    // Checked first, since the exit code means nothing after a crash. After a timeout the error
    // text shown is empty.
    QVERIFY2(run.status == QProcess::NormalExit,
             qPrintable(QStringLiteral("no answer, or a crash; standard error: ") + run.err));
    QCOMPARE(run.exitCode, exitCode);
    // Lets ".*" in the usage pattern run across line breaks. Without the multiline option, "^"
    // stays bound to the start of the whole output.
    const QRegularExpression::PatternOption dotAll = QRegularExpression::DotMatchesEverythingOption;
    QVERIFY2(QRegularExpression(out, dotAll).match(run.out).hasMatch(), qPrintable(run.out));
    QVERIFY2(QRegularExpression(err, dotAll).match(run.err).hasMatch(), qPrintable(run.err));
}

void StartupTest::versionAsTheCommandLineGivesIt_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("morvek") << QStringLiteral("morvek");
    QTest::newRow("morvek-demo") << QStringLiteral("morvek-demo");
}

// The same version line as morvek-cli's, under the program's own name.
void StartupTest::versionAsTheCommandLineGivesIt()
{
    QFETCH(QString, program);
    const Run cli = runWithoutDisplay(QStringLiteral(MORVEK_CLI), {QStringLiteral("--version")});
    QCOMPARE(cli.exitCode, 0);
    // Makes sure that the part cut off below is the name and nothing else.
    QVERIFY(cli.out.startsWith(QLatin1String("morvek-cli ")));
    const Run run = runWithoutDisplay(programPath(program), {QStringLiteral("--version")});
    QCOMPARE(run.exitCode, 0);
    // Drops the 10 characters of the name and keeps the rest, space and line end included:
    // "morvek-cli 1.2.0\n" becomes "morvek 1.2.0\n".
    QCOMPARE(run.out, program + cli.out.mid(int(qstrlen("morvek-cli"))));
}

// The test itself runs on a core application, so it needs no display either.
QTEST_GUILESS_MAIN(StartupTest)
#include "tst_startup.moc"
