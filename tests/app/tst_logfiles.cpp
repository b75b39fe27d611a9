// Saving and reopening the log, the file dialogs around them, and files
// dropped onto the window.
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "LogFile.h"
#include "LogFileLoader.h"
#include "LogFileSaver.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "SimUsbLibrary.h"
#include "TestFiles.h"

namespace {

using morvek::test::readBytes;
using morvek::test::writeBytes;

// The text has 49 characters on three lines, each ended by a bare LF as the window holds it. Saved
// in UTF-8 each LF becomes CR LF, so the file has 52 bytes. Being pure ASCII, it also lets the
// tests equate characters with bytes.
const QString SampleLog = QStringLiteral("A0 00 , A1 55 ;\n90 00 , 91 14 20 ;\nA0 10 AA BB ;\n");

// Limits the size of files this process writes, as a full disk would; the
// signal that would end the process is ignored so write() fails instead.
class FileSizeLimit
{
public:
    // The limit holds for the whole process, so whatever else writes a file during the object's
    // life is bound by it too. Callers keep it in a block around the one action under test. Past
    // the limit, write() fails with EFBIG instead of ENOSPC, which the saving code meets as an
    // ordinary write error.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        // Just the soft limit is lowered. The hard limit stays as it was, because a process
        // without privileges could not raise it again and the destructor would be unable to
        // restore the old state.
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        // setrlimit refuses a soft limit above the hard one, so even asking for RLIM_INFINITY can
        // fail where the hard limit is finite. Callers must check active() before relying on the
        // limit.
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the signal handler: in the other order, a write between the
        // two calls could meet the limit with the default action restored and end the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
    bool active_ = false;
};

// Opens and closes the writing end of a named pipe for as long as it lives, so
// that a reader blocked in open() on it gets an empty file instead of hanging
// the test; and its reading end, so that a blocked writer goes on.
class PipeUnblocker
{
public:
    // The name is encoded once here, in the calling thread. The thread starts in the constructor's
    // body, when path_ and done_ are already constructed, since it uses both from its first turn.
    explicit PipeUnblocker(const QString& path) : path_(QFile::encodeName(path))
    {
        worker_ = std::thread([this] {
            while (!done_.load()) {
                // Fails with ENXIO while nobody reads.
                const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                // A descriptor comes back here when somebody has the reading end open or is
                // waiting in open(). Closing it at once, with nothing written, gives that reader
                // end of file. On a device such as /dev/null the open succeeds too and has no
                // effect.
                if (fd >= 0) {
                    ::close(fd);
                }
                // And a writer blocked in open() is let through.
                const int reader = ::open(path_.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                // Opening a pipe for reading with O_NONBLOCK succeeds even when nobody writes, and
                // that is enough to complete a writer's blocked open(). On a socket both opens
                // fail, and the loop simply goes on.
                if (reader >= 0) {
                    ::close(reader);
                }
                // The pause keeps the loop from spinning and bounds how long the window can stay
                // blocked on the pipe: about 20 ms before the next attempt.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~PipeUnblocker()
    {
        // The flag must be set before join(), or the loop would never end; the wait is then at
        // most about one pause. Without join() the destructor of a still running std::thread would
        // terminate the program. This also runs when a failed QCOMPARE leaves the test early.
        done_.store(true);
        worker_.join();
    }

private:
    QByteArray path_;
    std::atomic<bool> done_{false};
    std::thread worker_;
};

// Set in the child that runs a case with an ordinary user's privileges.
constexpr const char* OrdinaryUserVariable = "MORVEK_TEST_AS_ORDINARY_USER";

// The account that root's cases use as "another user".
struct Account
{
    // The default is root's own uid and gid, so an Account means another user only after nobody()
    // has returned true for it.
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks the account up in the user database. On failure it returns false and leaves the argument
// untouched, and each caller then gives up the case instead of going on with uid 0.
bool nobody(Account& account)
{
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) {
        return false;
    }
    // getpwnam returns a pointer to static storage that a later lookup may overwrite, so the two
    // numbers are copied out at once.
    account = {entry->pw_uid, entry->pw_gid};
    return true;
}

// Runs the current test function's current row again in a child process
// with the privileges of `nobody`: permissions do not bind root, so a case
// about them proves nothing when run as root. Empty when the child passed,
// otherwise its output.
QString runAsOrdinaryUser()
{
    Account user;
    if (!nobody(user)) {
        return QStringLiteral("no account \"nobody\" to run as");
    }
    // The child's own temporary folder, since root's may be closed to it.
    QTemporaryDir home;
    // QTemporaryDir makes its folder accessible to its owner alone. Made by root, it has to be
    // handed to the other user, or the child could neither run the program in it nor create its
    // own temporary folders there.
    if (!home.isValid() ||
        ::chown(QFile::encodeName(home.path()).constData(), user.uid, user.gid) != 0) {
        return QStringLiteral("no folder for the child");
    }
    // A copy of this program in that folder: the build folder may lie in a
    // folder closed to others (a clone in a mktemp -d), and execve would fail.
    const QString program = home.filePath(QStringLiteral("as-ordinary-user"));
    // The copy still belongs to root, so the child reaches it through the permissions for others.
    // Both bits are needed there: the program is executed after the privileges were dropped, so
    // execve checks them for `nobody`.
    if (!QFile::copy(QCoreApplication::applicationFilePath(), program) ||
        !QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadOther | QFileDevice::ExeOther)) {
        return QStringLiteral("cannot copy the test program for the child");
    }
    QProcess child;
    child.setProgram(program);
    // Qt Test takes a function and a row as one argument joined by a colon, for example
    // "saveInAReadOnlyFolder:read-only file is refused". QProcess passes the list without a shell,
    // so the spaces in a row's name need no quoting.
    QString test = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag() != nullptr) {
        test += QLatin1Char(':') + QString::fromUtf8(QTest::currentDataTag());
    }
    child.setArguments({test});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // This marks the child. If dropping privileges failed there, RUN_AS_ORDINARY_USER finds the
    // variable while still root and fails the test, instead of starting another child, and so on
    // without end.
    environment.insert(QString::fromLatin1(OrdinaryUserVariable), QStringLiteral("1"));
    // QTemporaryDir places its folders under TMPDIR, so the init() of the child's test works
    // inside the folder handed over above, and everything goes when `home` is destroyed.
    environment.insert(QStringLiteral("TMPDIR"), home.path());
    environment.insert(QStringLiteral("HOME"), home.path());
    // The inherited value names a folder of the user who started the tests. With it unset, Qt
    // falls back to a runtime folder under the temporary directory, which is the child's own.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    child.setProcessEnvironment(environment);
    // readAll() below reads one channel. Merged, it also brings what the child wrote to standard
    // error, so a failure is reported with its context.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child between fork and exec. The order matters: after setuid() the process is no
    // longer root and may change neither its groups nor its gid. The account is captured by value,
    // so the modifier does not depend on the local variable.
    child.setChildProcessModifier([user] {
        // A child still root fails by itself (see the callers).
        (void)::setgroups(0, nullptr);
        (void)::setgid(user.gid);
        (void)::setuid(user.uid);
    });
    child.start();
    // False after a minute without an end, and also when the program could not be started. A child
    // that hangs is killed and waited for, so that it is gone before its folder is removed.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return QStringLiteral("the child did not finish: ") + child.errorString();
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        // An empty string means success to the caller, so a child that failed without printing
        // anything gets a text of its own.
        return output.isEmpty() ? QStringLiteral("the child failed") : output;
    }
    // A row the child skipped proves nothing either.
    if (!QRegularExpression(QStringLiteral("Totals: \\d+ passed, 0 failed, 0 skipped"))
             .match(output)
             .hasMatch()) {
        return output;
    }
    return QString();
}

// As root, the test function's row runs in a child as an ordinary user and
// its verdict is this one; otherwise it goes on here.
#define RUN_AS_ORDINARY_USER()                                                                     \
    do {                                                                                           \
        if (::geteuid() == 0) {                                                                    \
            if (qEnvironmentVariableIsSet(OrdinaryUserVariable)) {                                 \
                QFAIL("the child could not drop root's privileges");                               \
            }                                                                                      \
            const QString verdict = runAsOrdinaryUser();                                           \
            QVERIFY2(verdict.isEmpty(), qPrintable(verdict));                                      \
            return;                                                                                \
        }                                                                                          \
    } while (false)

} // namespace

// Each case drives a real window whose dialogs are scripted. A test fills `saveAnswers`,
// `openAnswers` or `unsavedAnswers` before it triggers an action, then reads what was recorded:
// `errors`, `saveStarts`, `openStarts` and `unsavedQuestions`. These lists grow over a test, so a
// count covers everything since init(). A function ending in _data supplies the rows for the
// function of the same name, and init() and cleanup() surround every row, so rows share no window
// and no folder.
class TestLogFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void encodingForCodeset_data();
    void encodingForCodeset();
    void encodeText_data();
    void encodeText();
    void decodeText_data();
    void decodeText();

    void saveAndReopen_data();
    void saveAndReopen();
    void savingAnEmptyLogTruncatesTheFile();
    void longSaveShowsProgressAndCanBeCancelled_data();
    void longSaveShowsProgressAndCanBeCancelled();
    void fileThatCannotBeOpened_data();
    void fileThatCannotBeOpened();
    void fileThatIsNotARegularFileIsRefused_data();
    void fileThatIsNotARegularFileIsRefused();
    void cancelledDialogsChangeNothing();
    void saveThatCannotOpenShowsAnError_data();
    void saveThatCannotOpenShowsAnError();
    void saveThatFailsWhileWritingKeepsThePreviousFile();
    void saveInAReadOnlyFolder_data();
    void saveInAReadOnlyFolder();
    void saveOntoWhatIsNotARegularFileIsRefused_data();
    void saveOntoWhatIsNotARegularFileIsRefused();
    void saveThroughASymbolicLink_data();
    void saveThroughASymbolicLink();
    void openingDuringACaptureReplacesTheLog();
    void unsavedLogIsNotLostWithoutAWord_data();
    void unsavedLogIsNotLostWithoutAWord();

    void dragEnterTakesOnlyUriLists_data();
    void dragEnterTakesOnlyUriLists();
    void dropOfSeveralFilesReadsTheFirst();
    void dropOfAWebLinkOrNoUrlReadsNothing_data();
    void dropOfAWebLinkOrNoUrlReadsNothing();
    void dropOfARawFileDecodesIt_data();
    void dropOfARawFileDecodesIt();
    void filesInUseAreRefused_data();
    void filesInUseAreRefused();
    void fileALogIsShownFromTakesSavesNotRecordings_data();
    void fileALogIsShownFromTakesSavesNotRecordings();
    void aShownFileChangedOnDiskIsSaidOnce();
    void saveInPlaceOntoTheFileTheLogIsShownFrom();

private:
    void drop(const QList<QUrl>& urls, const QString& text = QString());

    // A fresh folder for every test function.
    std::unique_ptr<QTemporaryDir> folder_;
    QTemporaryDir* dir() { return folder_.get(); }
    // The window is built on this library and must not outlive it. It is declared after the
    // library, so it is destroyed first even if cleanup() did not run.
    std::unique_ptr<morvek::SimUsbLibrary> library_;
    std::unique_ptr<ScriptedMorvek> window_;
};

// Qt Test calls this before each row, not once per function, so files and window state of one row
// cannot reach the next.
void TestLogFiles::init()
{
    // The previous row's folder is removed by this assignment, after the new one has been created.
    // cleanup() does not touch it, so the files of the last row live until the test object goes.
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
    library_ = std::make_unique<morvek::SimUsbLibrary>();
    window_ = std::make_unique<ScriptedMorvek>(*library_);
}

// The window goes before the library it was built on. Its destruction also ends whatever it still
// does with the files, which remain in place until the next init().
void TestLogFiles::cleanup()
{
    window_.reset();
    library_.reset();
}

// Sends the enter and drop events straight to the window. sendEvent returns after the handler has
// run, so callers can check the outcome at once, except for work the window carries on in the
// background. An empty list or text adds no data of that kind, so `drop({}, "x")` offers plain
// text alone.
void TestLogFiles::drop(const QList<QUrl>& urls, const QString& text)
{
    QMimeData data;
    if (!urls.isEmpty()) {
        data.setUrls(urls);
    }
    if (!text.isEmpty()) {
        data.setText(text);
    }
    // As a real drag does: the application delivers a drop only to a widget
    // that the drag has entered.
    QDragEnterEvent enter(QPoint(20, 60), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_.get(), &enter);
    QDropEvent event(QPointF(20, 60), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_.get(), &event);
}

void TestLogFiles::encodingForCodeset_data()
{
    QTest::addColumn<QByteArray>("codeset");
    QTest::addColumn<QByteArray>("encoding");
    QTest::newRow("UTF-8") << QByteArray("UTF-8") << QByteArray("UTF-8");
    // This is the name glibc gives the codeset of the C locale. ASCII is a subset of UTF-8, so
    // choosing UTF-8 leaves ASCII logs unchanged and lets a note outside ASCII be saved as well.
    QTest::newRow("C locale ASCII") << QByteArray("ANSI_X3.4-1968") << QByteArray("UTF-8");
    QTest::newRow("empty") << QByteArray() << QByteArray("UTF-8");
    QTest::newRow("Latin-1") << QByteArray("ISO-8859-1") << QByteArray("ISO-8859-1");
    QTest::newRow("EUC-JP") << QByteArray("EUC-JP") << QByteArray("EUC-JP");
    // A name that no converter answers to must still give a usable encoding, so it falls back in
    // the same way as an empty one.
    QTest::newRow("unknown") << QByteArray("NO-SUCH-CODESET") << QByteArray("UTF-8");
}

void TestLogFiles::encodingForCodeset()
{
    QFETCH(QByteArray, codeset);
    QFETCH(QByteArray, encoding);
    QCOMPARE(morvek::logFileEncodingFor(codeset), encoding);
}

void TestLogFiles::encodeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("lines get CR LF") << SampleLog << QByteArray("UTF-8")
                                     << QByteArray("A0 00 , A1 55 ;\r\n90 00 , 91 14 20 ;\r\n"
                                                   "A0 10 AA BB ;\r\n");
    // A last line without LF gets no line end added: "A0 ;\nA1 " has 8 characters and becomes 9
    // bytes, one CR more. A transfer that is still under way must come back unfinished when the
    // file is read.
    QTest::newRow("unfinished last line")
        << QStringLiteral("A0 ;\nA1 ") << QByteArray("UTF-8") << QByteArray("A0 ;\r\nA1 ");
    QTest::newRow("empty") << QString() << QByteArray("UTF-8") << QByteArray();
    // Two characters of three bytes each plus CR LF make 8 bytes, and no byte order mark stands
    // before them.
    QTest::newRow("UTF-8, no mark") << QStringLiteral("メモ\n") << QByteArray("UTF-8")
                                    << QByteArray("\xe3\x83\xa1\xe3\x83\xa2\r\n");
    QTest::newRow("Latin-1") << QStringLiteral("caf\u00e9\n") << QByteArray("ISO-8859-1")
                             << QByteArray("caf\xe9\r\n");
    QTest::newRow("EUC-JP") << QStringLiteral("日本\n") << QByteArray("EUC-JP")
                            << QByteArray("\xc6\xfc\xcb\xdc\r\n");
}

// Each row is checked in both directions, so a row here has to survive the round trip: its line
// ends must be LF and its encoding must be able to hold its characters. Inputs that can only be
// read, such as bare LF in a file, belong in decodeText_data().
void TestLogFiles::encodeText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, bytes);
    QCOMPARE(morvek::encodeLogText(text, encoding), bytes);
    QCOMPARE(morvek::decodeLogText(bytes, encoding), text);
}

// These inputs are checked in the reading direction alone, since saving would not give the same
// bytes back: line ends become CR LF and marks are not written.
void TestLogFiles::decodeText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QString>("text");
    QTest::newRow("CR LF") << QByteArray("A0 ;\r\nA1 ;\r\n") << QByteArray("UTF-8")
                           << QStringLiteral("A0 ;\nA1 ;\n");
    QTest::newRow("LF only") << QByteArray("A0 ;\nA1 ;\n") << QByteArray("UTF-8")
                             << QStringLiteral("A0 ;\nA1 ;\n");
    // Line ends are judged one by one, not from the first line of the file: CR LF and a bare LF
    // both become LF, and the last line stays without one.
    QTest::newRow("mixed") << QByteArray("A0 ;\r\nA1 ;\nA2") << QByteArray("UTF-8")
                           << QStringLiteral("A0 ;\nA1 ;\nA2");
    // The mark wins over the encoding passed in. Read as Latin-1, the bytes C3 A9 would be two
    // characters; as UTF-8 they are one, é. The literal is split after the mark because the letter
    // A is a hexadecimal digit and would be taken into the \xbf escape.
    QTest::newRow("UTF-8 mark") << QByteArray("\xef\xbb\xbf"
                                              "A0 \xc3\xa9;\r\n")
                                << QByteArray("ISO-8859-1") << QStringLiteral("A0 \u00e9;\n");
    // The length is given because the zero bytes would end the string early: 2 bytes of mark and
    // five units of 2 bytes make 12. Each unit is a literal of its own where a digit follows,
    // since "\0" followed by "0" would be read as one octal escape. The last unit, E5 65, is
    // U+65E5 with its low byte first.
    QTest::newRow("UTF-16LE mark") << QByteArray("\xff\xfe"
                                                 "A\0"
                                                 "0\0"
                                                 "\r\0"
                                                 "\n\0"
                                                 "\xe5\x65",
                                                 12)
                                   << QByteArray("UTF-8") << QStringLiteral("A0\n\u65e5");
    // Two bytes of mark and four units of two bytes, high byte first, make the 10. The split again
    // keeps the "0" character out of the preceding escape.
    QTest::newRow("UTF-16BE mark") << QByteArray("\xfe\xff\0A\0"
                                                 "0\0\r\0\n",
                                                 10)
                                   << QByteArray("UTF-8") << QStringLiteral("A0\n");
    QTest::newRow("locale bytes without mark")
        << QByteArray("caf\xe9\r\n") << QByteArray("ISO-8859-1") << QStringLiteral("caf\u00e9\n");
}

void TestLogFiles::decodeText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, encoding);
    QFETCH(QString, text);
    QCOMPARE(morvek::decodeLogText(bytes, encoding), text);
}

void TestLogFiles::saveAndReopen_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("decoded log") << SampleLog;
    QTest::newRow("unfinished transfer at the end") << QStringLiteral("A0 00 , A1 55 ;\nA0 10 ");
    QTest::newRow("typed notes and blank lines")
        << QStringLiteral("-- power on --\n\nA0 00 ;\n\n\n-- EEPROM write --\n");
    QTest::newRow("non-ASCII notes") << QStringLiteral("メモ: 書き込み\nA0 00 ;\nÄrger ✓\n");
}

// Saves the log, puts other text in the window, then opens the file again: the original text must
// return, and the chosen name must become the starting point of the next dialog.
void TestLogFiles::saveAndReopen()
{
    QFETCH(QString, text);
    const QString path = dir()->filePath(QStringLiteral("capture.txt"));
    window_->log()->setPlainText(text);
    window_->saveAnswers = {path};
    window_->widget<QAction>("actionSave")->trigger();
    QVERIFY(window_->errors.isEmpty());
    QCOMPARE(window_->currentFileName(), path);
    // Nothing was saved or opened before, so the first dialog starts from the default name.
    QCOMPARE(window_->saveStarts, QStringList{QStringLiteral("Morvek_result.txt")});
    QCOMPARE(window_->lastFilter, QStringLiteral("txt files (*.txt)"));

    const QByteArray bytes = readBytes(path);
    // Both counts together rule out a bare LF: as many CR LF pairs as lines, and as many LF bytes
    // as pairs. For the sample log that is 3 and 3. A save that wrote some lines without CR would
    // pass the second check but not the first.
    QCOMPARE(bytes.count("\r\n"), text.count(QLatin1Char('\n')));
    QCOMPARE(bytes.count('\n'), text.count(QLatin1Char('\n')));
    QVERIFY(!bytes.startsWith("\xef\xbb\xbf"));

    // Without this the last comparison would hold even if opening did nothing, as the window would
    // still show the text that was saved.
    window_->log()->setPlainText(QStringLiteral("something else"));
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpen")->trigger();
    QVERIFY(window_->errors.isEmpty());
    QCOMPARE(window_->openStarts, QStringList{path});
    QCOMPARE(window_->log()->toPlainText(), text);
}

// An empty log is a valid save: the old content must go and the file must remain with 0 bytes.
// Opening it afterwards must empty the window without an error.
void TestLogFiles::savingAnEmptyLogTruncatesTheFile()
{
    const QString path = dir()->filePath(QStringLiteral("old.txt"));
    QVERIFY(writeBytes(path, QByteArrayLiteral("A0 00 ;\r\nA1 00 ;\r\n")));
    window_->log()->clear();
    window_->saveAnswers = {path};
    window_->widget<QAction>("actionSave")->trigger();
    QVERIFY(window_->errors.isEmpty());
    QVERIFY(QFile::exists(path));
    QCOMPARE(QFileInfo(path).size(), qint64(0));

    // An empty file reopens as an empty log.
    window_->log()->setPlainText(QStringLiteral("A0 ;\n"));
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpen")->trigger();
    QVERIFY(window_->errors.isEmpty());
    QVERIFY(window_->log()->toPlainText().isEmpty());
}

void TestLogFiles::longSaveShowsProgressAndCanBeCancelled_data()
{
    QTest::addColumn<QString>("during");
    QTest::newRow("left to finish") << QString();
    QTest::newRow("cancelled") << QStringLiteral("cancel");
    QTest::newRow("a block arrives") << QStringLiteral("block");
}

// The progress handler acts in the middle of the save, which is how a row cancels it or lets a
// block arrive. trigger() returns after the save has ended, so everything checked below it is
// final.
void TestLogFiles::longSaveShowsProgressAndCanBeCancelled()
{
    QFETCH(QString, during);
    const QString path = dir()->filePath(QStringLiteral("long.txt"));
    const QByteArray old = QByteArrayLiteral("old content ;\r\n");
    QVERIFY(writeBytes(path, old));
    QString line = QStringLiteral("A0 00 , A1 55 ;\n");
    QString text;
    // The loop stops at the first length above the threshold from which work goes to the
    // background. The repeated line is ASCII, so its characters and its UTF-8 bytes are the same
    // number.
    while (text.size() <= morvek::BackgroundFromBytes) {
        text += line;
    }
    // This line has 5 characters but 9 bytes in UTF-8. It makes the byte total differ from the
    // character count by 4, so progress measured in characters would fail the comparison with
    // `total` below.
    text += QStringLiteral("メモ ;\n");
    // Captured text marks the log as unsaved, which the cancelled row relies on: a save that was
    // abandoned must leave it that way.
    window_->log()->appendCaptured(text);

    auto* saver = window_->findChild<morvek::LogFileSaver*>(QStringLiteral("logFileSaver"));
    QVERIFY(saver);
    bool dialogShown = false;
    qint64 lastDone = 0;
    qint64 total = 0;
    connect(saver, &morvek::LogFileSaver::progress, this, [&](qint64 done, qint64 of) {
        auto* dialog = window_->findChild<QProgressDialog*>(QStringLiteral("progressDialogSave"));
        dialogShown = dialogShown || (dialog != nullptr && dialog->isVisible());
        if (dialog == nullptr) {
            return;
        }
        // `lastDone` stays 0 until the first progress has been handled, so the row's action comes
        // early, while most of the text is still to be written.
        if (lastDone == 0 && during == QLatin1String("cancel")) {
            // As the dialog's Cancel button does.
            emit dialog->canceled();
        } else if (lastDone == 0 && during == QLatin1String("block")) {
            // Delivers a block as the capture thread would. The save works on the text as it was
            // when it started, so the block has to appear in the window but not in the file.
            emit window_->captureThread().result(QStringLiteral("B0 ;\n"), 1.0);
        }
        lastDone = done;
        total = of;
    });
    window_->saveAnswers = {path};
    window_->widget<QAction>("actionSave")->trigger();
    QVERIFY(window_->errors.isEmpty());
    QVERIFY(dialogShown);
    QVERIFY(!saver->isSaving());
    // No file of the save is left behind.
    QCOMPARE(QDir(dir()->path()).entryList(QDir::Files), QStringList{QStringLiteral("long.txt")});
    if (during == QLatin1String("cancel")) {
        // The old content survives a cancelled save in full, so the new text cannot have been
        // written straight over the file.
        QCOMPARE(readBytes(path), old);
        QVERIFY(window_->log()->isModified());
        return;
    }
    // Progress is counted in UTF-8 bytes of the text, without the CR bytes added to the file: the
    // last line counts as 9 although it takes 10 bytes on disk.
    QCOMPARE(total, text.toUtf8().size());
    QCOMPARE(lastDone, total);
    QCOMPARE(readBytes(path), morvek::encodeLogText(text, "UTF-8"));
    // The block that came during the save is not in the file: still unsaved.
    QCOMPARE(window_->log()->isModified(), during == QLatin1String("block"));
}

void TestLogFiles::fileThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << "missing.txt";
    QTest::newRow("a directory") << "folder";
}

// An open that fails must report the system's reason, leave the log alone and still remember the
// path that was chosen.
void TestLogFiles::fileThatCannotBeOpened()
{
    QFETCH(QString, name);
    QVERIFY(QDir(dir()->path()).mkpath(QStringLiteral("folder")));
    const QString path = dir()->filePath(name);
    window_->log()->setPlainText(SampleLog);
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpen")->trigger();

    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->errors[0].first, QStringLiteral("File Open Error"));
    // Opening the same path here yields the reason that belongs to this system and language, so
    // the expected message is not spelled out. The folder row fails here as well.
    QFile probe(path);
    (void)probe.open(QIODevice::ReadOnly);
    QCOMPARE(window_->errors[0].second,
             QStringLiteral("Cannot open file for reading: %1").arg(probe.errorString()));
    // The comparison above would also hold if both reasons were empty, so this demands that
    // something follows the prefix.
    QVERIFY(window_->errors[0].second.size() >
            QStringLiteral("Cannot open file for reading: ").size());
    QCOMPARE(window_->log()->toPlainText(), SampleLog);
    // The chosen path is still where the next dialog starts.
    QCOMPARE(window_->currentFileName(), path);
    window_->widget<QAction>("actionSave")->trigger();
    // value(0) gives an empty string if no dialog was opened, so the comparison fails cleanly
    // where indexing an empty list would stop the program.
    QCOMPARE(window_->saveStarts.value(0), path);
}

void TestLogFiles::fileThatIsNotARegularFileIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("named pipe, opened") << "pipe" << false;
    QTest::newRow("named pipe, dropped") << "pipe" << true;
    QTest::newRow("device, opened") << "device" << false;
    QTest::newRow("link to a device, dropped") << "link" << true;
}

// Opening something other than a regular file must end in an error that says so, both from the
// dialog and by a drop. A plain open() on a pipe without a writer would block the window for good.
void TestLogFiles::fileThatIsNotARegularFileIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(bool, dropped);
    QString path = dir()->filePath(QStringLiteral("capture.txt"));
    if (kind == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
    } else {
        // Reads as empty, so a window that took it would show no error.
        path = QStringLiteral("/dev/null");
    }
    // Must exist before the action, and after the pipe was made. If the window does block on the
    // pipe, the helper lets it go, and the test fails by its checks instead of hanging.
    PipeUnblocker unblocker(path);
    window_->log()->setPlainText(SampleLog);
    if (dropped) {
        drop(QList<QUrl>{QUrl::fromLocalFile(path)});
    } else {
        window_->openAnswers = {path};
        window_->widget<QAction>("actionOpen")->trigger();
    }
    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->errors[0].first, QStringLiteral("File Open Error"));
    QCOMPARE(window_->errors[0].second,
             QStringLiteral("Cannot open file for reading: Not a regular file"));
    QCOMPARE(window_->log()->toPlainText(), SampleLog);
}

void TestLogFiles::cancelledDialogsChangeNothing()
{
    const QString path = dir()->filePath(QStringLiteral("kept.txt"));
    window_->log()->setPlainText(SampleLog);
    // An empty name is what a file dialog returns when it is cancelled.
    window_->openAnswers = {QString()};
    window_->saveAnswers = {QString()};
    window_->widget<QAction>("actionOpen")->trigger();
    window_->widget<QAction>("actionSave")->trigger();
    QCOMPARE(window_->log()->toPlainText(), SampleLog);
    QCOMPARE(window_->currentFileName(), QStringLiteral("Morvek_result.txt"));
    QVERIFY(window_->errors.isEmpty());
    // The default name is relative, so this looks in the working folder of the test: a cancelled
    // dialog must not be taken as consent to save under the proposed name.
    QVERIFY(!QFile::exists(QStringLiteral("Morvek_result.txt")));

    // Not even where the next dialog starts.
    window_->openAnswers = {QString()};
    window_->widget<QAction>("actionOpen")->trigger();
    // Two open dialogs were cancelled, and the second still starts from the default name, so
    // cancelling changed nothing that is remembered.
    QCOMPARE(window_->openStarts, (QStringList{QStringLiteral("Morvek_result.txt"),
                                               QStringLiteral("Morvek_result.txt")}));
    QCOMPARE(window_->saveStarts, QStringList{QStringLiteral("Morvek_result.txt")});
    QVERIFY(!QFile::exists(path));
}

void TestLogFiles::saveThatCannotOpenShowsAnError_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("a directory") << "folder";
    QTest::newRow("in a missing directory") << "no-such-folder/log.txt";
}

void TestLogFiles::saveThatCannotOpenShowsAnError()
{
    QFETCH(QString, name);
    // The folder is given something to hold, since an empty one could be removed or replaced
    // unnoticed. The other row's folder is deliberately not made.
    QVERIFY(QDir(dir()->path()).mkpath(QStringLiteral("folder/inside")));
    const QString path = dir()->filePath(name);
    window_->log()->setPlainText(SampleLog);
    window_->saveAnswers = {path};
    window_->widget<QAction>("actionSave")->trigger();

    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->errors[0].first, QStringLiteral("File Open Error"));
    QVERIFY2(window_->errors[0].second.startsWith(QLatin1String("Cannot open file for writing: ")),
             qPrintable(window_->errors[0].second));
    QVERIFY(window_->errors[0].second.size() >
            QStringLiteral("Cannot open file for writing: ").size());
    // The chosen path is remembered although the save failed, so the next dialog starts where the
    // user last was.
    QCOMPARE(window_->currentFileName(), path);
    QCOMPARE(window_->log()->toPlainText(), SampleLog);
    // The directory is still a directory with what it held.
    QVERIFY(QFileInfo(dir()->filePath(QStringLiteral("folder/inside"))).isDir());
}

// A write that breaks off halfway must cost neither the old file nor the log, and must leave
// nothing else in the folder. Lifting the limit and saving again then shows that the failure left
// no lasting state behind.
void TestLogFiles::saveThatFailsWhileWritingKeepsThePreviousFile()
{
    const QString path = dir()->filePath(QStringLiteral("previous.txt"));
    const QByteArray previous("A0 00 , A1 55 ;\r\n");
    QVERIFY(writeBytes(path, previous));
    QString big;
    // 1338 copies of the 49 characters give 65562, the first length past 65536. On disk that is
    // 69576 bytes, far above the limit of 4096, so the write cannot fit.
    while (big.size() < 64 * 1024) {
        big += SampleLog;
    }
    window_->log()->setPlainText(big);
    window_->saveAnswers = {path};
    {
        // The limit lives in a block of its own because the second save, further down, must run
        // without it.
        FileSizeLimit limit(4096);
        QVERIFY(limit.active());
        window_->widget<QAction>("actionSave")->trigger();
    }
    QCOMPARE(window_->errors.size(), 1);
    QVERIFY(window_->errors[0].second.startsWith(QLatin1String("Cannot open file for writing: ")));
    QCOMPARE(readBytes(path), previous);
    // No half-written file is left beside it.
    QCOMPARE(QDir(dir()->path()).entryList(QDir::Files),
             QStringList{QStringLiteral("previous.txt")});
    // The log is still all there, and a save with room succeeds.
    QCOMPARE(window_->log()->toPlainText(), big);
    window_->saveAnswers = {path};
    window_->widget<QAction>("actionSave")->trigger();
    // The list keeps the error of the first save, so a count that is still 1 means that the second
    // one added none.
    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(readBytes(path), morvek::encodeLogText(big, "UTF-8"));
}

// The folder takes no new file in these rows, so a save cannot write a new file beside the old one
// and rename it. What remains is writing the file itself, which works, is refused, or breaks off.
void TestLogFiles::saveInAReadOnlyFolder_data()
{
    QTest::addColumn<bool>("fileWritable");
    QTest::addColumn<bool>("writeFails");
    QTest::newRow("writable file is overwritten") << true << false;
    QTest::newRow("read-only file is refused") << false << false;
    QTest::newRow("failed write puts the old content back") << true << true;
}

// Covers saving where the file can be changed but its folder cannot. Started by root, the row is
// run again by runAsOrdinaryUser() and the rest of the function happens in the child alone.
void TestLogFiles::saveInAReadOnlyFolder()
{
    QFETCH(bool, fileWritable);
    QFETCH(bool, writeFails);
    // Permissions do not bind root: the folder would take the temporary file
    // and this case would not arise.
    RUN_AS_ORDINARY_USER();
    const QString folder = dir()->filePath(QStringLiteral("shared"));
    QVERIFY(QDir(dir()->path()).mkpath(QStringLiteral("shared")));
    const QString path = folder + QStringLiteral("/log.txt");
    const QByteArray previous("A0 00 , A1 55 ;\r\n");
    QVERIFY(writeBytes(path, previous));
    // Reading and entering the folder without the right to write to it: files in it can be opened,
    // but none can be created, renamed or removed.
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
    if (!fileWritable) {
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    }
    QVERIFY(QFile::setPermissions(folder, ownerOnly));
    // Writable again afterwards, so that the folder can be removed.
    const auto restore =
        qScopeGuard([&] { QFile::setPermissions(folder, ownerOnly | QFileDevice::WriteOwner); });

    QString text = SampleLog;
    // Just the row whose write fails needs a text beyond the limit; in the others the text stays
    // the 49 characters of the sample, which the comparison below counts on.
    while (writeFails && text.size() < 64 * 1024) {
        text += SampleLog;
    }
    window_->log()->setPlainText(text);
    window_->saveAnswers = {path};
    {
        // The old content still fits; the new one does not.
        FileSizeLimit limit(writeFails ? 4096 : RLIM_INFINITY);
        // In the rows without a failing write this demands that the soft limit can be set to
        // unlimited, which needs an unlimited hard limit.
        QVERIFY(limit.active());
        window_->widget<QAction>("actionSave")->trigger();
    }
    if (fileWritable && !writeFails) {
        QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
        QCOMPARE(readBytes(path), morvek::encodeLogText(SampleLog, "UTF-8"));
    } else {
        QCOMPARE(window_->errors.size(), 1);
        QVERIFY(
            window_->errors[0].second.startsWith(QLatin1String("Cannot open file for writing: ")));
        // Both the refused and the broken write must leave the 17 old bytes. In the broken one the
        // file itself was being written, so its old content has to be put back in place.
        QCOMPARE(readBytes(path), previous);
    }
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("log.txt")});
}

void TestLogFiles::saveOntoWhatIsNotARegularFileIsRefused_data()
{
    // Save as, Record to file and Record raw samples alike: a pipe would
    // hold the window until a reader came, a device take the log away.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("how");
    // Three ways of writing times four kinds of target make 12 rows. The way is part of the row's
    // name, for example "socket, raw", so that names stay unique.
    for (const char* how : {"saved", "recorded", "raw"}) {
        const auto row = [how](const char* name, const char* kind) {
            // The name is built in a temporary that lasts until the end of this statement. Qt Test
            // keeps a copy of it, so the pointer does not have to live longer.
            QTest::newRow((QByteArray(name) + ", " + how).constData())
                << QString::fromLatin1(kind) << QString::fromLatin1(how);
        };
        row("named pipe", "pipe");
        row("device", "device");
        row("socket", "socket");
        row("own link to a named pipe", "link");
    }
}

void TestLogFiles::saveOntoWhatIsNotARegularFileIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, how);
    const QString path = dir()->filePath(QStringLiteral("capture.txt"));
    const QByteArray encoded = QFile::encodeName(path);
    // The file type that must still be found at the path afterwards. Replacing the pipe, device,
    // socket or link with a regular file would change it.
    mode_t type = S_IFIFO;
    if (kind == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
    } else if (kind == QLatin1String("link")) {
        const QString pipe = dir()->filePath(QStringLiteral("pipe"));
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        QVERIFY(QFile::link(pipe, path));
        type = S_IFLNK;
    } else if (kind == QLatin1String("device")) {
        // A null device of its own in the test's folder: a save that went
        // wrong must not reach the system's /dev/null.
        if (::mknod(encoded.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            QSKIP("no device node can be made here");
        }
        type = S_IFCHR;
    } else {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(socket >= 0);
        // Closes the descriptor at the end of this branch. The socket's entry in the folder, made
        // by bind(), stays there without it, and the entry is what the save meets.
        const auto closeSocket = qScopeGuard([socket] { ::close(socket); });
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // The name must be strictly shorter than the array: the structure was zeroed, so the byte
        // after the name then serves as its terminator. A long path to the temporary folder makes
        // the row fail here and not with a truncated name.
        QVERIFY(size_t(encoded.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        QCOMPARE(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        type = S_IFSOCK;
    }
    PipeUnblocker unblocker(path);
    window_->log()->setPlainText(SampleLog);
    window_->saveAnswers = {path};
    auto* action = window_->widget<QAction>(how == QLatin1String("saved")      ? "actionSave"
                                            : how == QLatin1String("recorded") ? "actionRecord"
                                                                               : "actionRecordRaw");
    action->trigger();
    // A recording that could not start must not leave its action switched on, as the window would
    // then claim to be recording.
    QVERIFY(!action->isChecked());

    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->errors[0].second,
             QStringLiteral("Cannot open file for writing: Not a regular file"));
    struct stat status = {};
    // lstat looks at the entry itself. With stat the link row would report the pipe behind the
    // link, and a link replaced by a pipe would pass unnoticed.
    QCOMPARE(::lstat(encoded.constData(), &status), 0);
    QCOMPARE(status.st_mode & S_IFMT, type);
    // Nothing was left beside it either.
    QVERIFY(QDir(dir()->path())
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                .size() <= 2);
}

// The rule behind the last column: a link is refused when its folder is sticky and writable by
// everyone, and the link belongs neither to the user who follows it nor to the owner of that
// folder. Eight arrangements for three ways of writing make 24 rows.
void TestLogFiles::saveThroughASymbolicLink_data()
{
    // A link at the saved name (or on the way to it) points at a file
    // elsewhere. Followed only as the kernel's protected-symlinks rule would,
    // by Save as and by Record to file alike.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("sharedFolder"); // sticky and world-writable
    QTest::addColumn<bool>("folderOfAnother");
    QTest::addColumn<bool>("linkOfAnother");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<bool>("followed");
    for (const char* how : {"saved", "recorded", "raw"}) {
        // The reference that is returned lets each line below stream the other five columns after
        // `how`. Their order must match the addColumn calls.
        const auto row = [how](const char* name) -> QTestData& {
            const QByteArray tag = QByteArray(name) + ", " + how;
            return QTest::newRow(tag.constData()) << QString::fromLatin1(how);
        };
        row("own link, shared folder") << true << false << false << "link" << true;
        row("another's link, own folder") << false << false << true << "link" << true;
        // All conditions for a refusal meet here: a shared folder owned by the user running the
        // test, and a link in it owned by somebody else.
        row("another's link, shared folder") << true << false << true << "link" << false;
        // The link's owner is also the folder's owner, who controls the folder anyway, so the link
        // is followed although it belongs to another user.
        row("link of the shared folder's owner") << true << true << true << "link" << true;
        // The link leads to a name that does not exist yet. Checking the target alone would find
        // nothing wrong, while following the link would create a file there.
        row("another's link to no file, shared folder")
            << true << false << true << "dangling" << false;
        // The first link is the user's own and lies in a private folder, but leads to a second one
        // that must be refused. Checking just the name that was entered would miss it.
        row("own link to another's link in a shared folder")
            << true << false << true << "chain" << false;
        // Here the saved name itself is a regular file and the link is one of the folders before
        // it, so every part of the path has to be looked at and not the last one alone.
        row("another's folder link on the way, shared folder")
            << true << false << true << "folder" << false;
        row("another's folder link on the way, own folder")
            << false << false << true << "folder" << true;
    }
}

// Builds one arrangement of folder, link and target, then saves or records through it. `path` is
// what the user enters, and `written` is the file the links lead to, which changes when the link
// is followed and stays as it was when refused.
void TestLogFiles::saveThroughASymbolicLink()
{
    QFETCH(QString, how);
    const bool recording = how != QLatin1String("saved");
    QFETCH(bool, sharedFolder);
    QFETCH(bool, folderOfAnother);
    QFETCH(bool, linkOfAnother);
    QFETCH(QString, shape);
    QFETCH(bool, followed);
    Account other;
    // Giving files away takes root, so for an ordinary user every row that involves another owner
    // is skipped; the row with the user's own link still runs.
    if ((folderOfAnother || linkOfAnother) && (::geteuid() != 0 || !nobody(other))) {
        QSKIP("files of another user are made by root");
    }
    // lchown changes the owner of the link itself, where chown would change that of the file
    // behind it. When nothing has to be given away this is true without a call, so callers can
    // wrap each case in QVERIFY.
    const auto own = [&](const QString& path, bool ofAnother) {
        return !ofAnother ||
               ::lchown(QFile::encodeName(path).constData(), other.uid, other.gid) == 0;
    };
    // The file the link leads to, outside the folder.
    const QString victim = dir()->filePath(QStringLiteral("victim.txt"));
    const QByteArray previous("kept as it was\r\n");
    QVERIFY(writeBytes(victim, previous));
    QVERIFY(QDir(dir()->path()).mkdir(QStringLiteral("private")));
    const QString folder = dir()->filePath(QStringLiteral("folder"));
    QVERIFY(QDir(dir()->path()).mkdir(QStringLiteral("folder")));
    // Set by chmod because the mode given when a folder is made is cut by the umask. 01777 is the
    // mode of /tmp: everyone may write, and the sticky bit lets just the owners remove or rename
    // entries.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), sharedFolder ? 01777 : 0755), 0);
    QVERIFY(own(folder, folderOfAnother));

    QString path = folder + QStringLiteral("/log.txt");
    QString written = victim;
    if (shape == QLatin1String("link")) {
        QVERIFY(QFile::link(victim, path));
        QVERIFY(own(path, linkOfAnother));
    } else if (shape == QLatin1String("dangling")) {
        // The folder for the new file exists and the file does not, so following the link could
        // create it, and its absence at the end proves the refusal.
        written = dir()->filePath(QStringLiteral("private/new.txt"));
        QVERIFY(QFile::link(written, path));
        QVERIFY(own(path, linkOfAnother));
    } else if (shape == QLatin1String("chain")) {
        const QString inner = folder + QStringLiteral("/inner.txt");
        QVERIFY(QFile::link(victim, inner));
        QVERIFY(own(inner, linkOfAnother));
        // The entered name lies in the private folder and the link it leads to in the shared one,
        // so the two links of the chain are judged by different folders.
        path = dir()->filePath(QStringLiteral("private/log.txt"));
        QVERIFY(QFile::link(inner, path));
    } else {
        // folder/logs -> private, saved as folder/logs/victim.txt.
        QVERIFY(QFile::link(dir()->filePath(QStringLiteral("private")),
                            folder + QStringLiteral("/logs")));
        QVERIFY(own(folder + QStringLiteral("/logs"), linkOfAnother));
        written = dir()->filePath(QStringLiteral("private/victim.txt"));
        QVERIFY(writeBytes(written, previous));
        path = folder + QStringLiteral("/logs/victim.txt");
    }

    window_->log()->setPlainText(SampleLog);
    window_->saveAnswers = {path};
    auto* action = window_->widget<QAction>(how == QLatin1String("saved")      ? "actionSave"
                                            : how == QLatin1String("recorded") ? "actionRecord"
                                                                               : "actionRecordRaw");
    action->trigger();
    // A recording that went ahead leaves its action switched on; a refused one, and a plain save,
    // leave it off.
    QCOMPARE(action->isChecked(), recording && followed);
    if (action->isChecked()) {
        // The second trigger stops the recording, so the file is complete when it is read below.
        action->trigger();
    }
    if (followed) {
        QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
        // No capture ran: the raw recording holds no samples.
        QCOMPARE(readBytes(written), how == QLatin1String("raw")
                                         ? QByteArray()
                                         : morvek::encodeLogText(SampleLog, "UTF-8"));
    } else {
        QCOMPARE(window_->errors.size(), 1);
        QCOMPARE(window_->errors[0].second,
                 QStringLiteral("Cannot open file for writing: Refused to follow a symbolic link "
                                "that another user owns in a shared folder"));
        if (shape == QLatin1String("dangling")) {
            QVERIFY(!QFileInfo::exists(written));
        } else {
            QCOMPARE(readBytes(written), previous);
        }
    }
    // The links are still links.
    if (shape != QLatin1String("folder")) {
        // The file behind a followed link is changed and the link stays, rather than being
        // replaced by a regular file. The folder shape is left out because its path ends in a
        // regular file, not in a link.
        QVERIFY(QFileInfo(path).isSymLink());
    }
}

// Opening a file replaces what was captured so far, and the capture then goes on at the end of the
// opened text.
void TestLogFiles::openingDuringACaptureReplacesTheLog()
{
    const QString path = dir()->filePath(QStringLiteral("earlier.txt"));
    QVERIFY(writeBytes(path, QByteArrayLiteral("A0 00 ;\r\nA0 01 ")));
    emit window_->captureThread().result(QStringLiteral("90 00 , 91 14 20 ;\n"), 3.0);
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpen")->trigger();
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("A0 00 ;\nA0 01 "));
    emit window_->captureThread().result(QStringLiteral("A1 55 ;\n"), 3.0);
    // The file ends inside a line, "A0 01 ", so the next block continues that line. No line break
    // is put between the two.
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("A0 00 ;\nA0 01 A1 55 ;\n"));
}

// The log column picks how the text comes about, the action column what then threatens it. Rows
// that expect no question still carry the answer Cancel: if the window asked all the same, the
// action would stop and the row would fail.
void TestLogFiles::unsavedLogIsNotLostWithoutAWord_data()
{
    // What the log holds, what the user does with it, the answer to the
    // question (if asked), and whether the action went ahead.
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("done");
    const int save = QMessageBox::Save;
    const int discard = QMessageBox::Discard;
    const int cancel = QMessageBox::Cancel;
    QTest::newRow("close, empty log") << "empty"
                                      << "close" << cancel << false << true;
    QTest::newRow("close, captured, Cancel") << "captured"
                                             << "close" << cancel << true << false;
    QTest::newRow("close, captured, Discard") << "captured"
                                              << "close" << discard << true << true;
    QTest::newRow("close, captured, Save") << "captured"
                                           << "close" << save << true << true;
    QTest::newRow("close, captured, Save dialog cancelled") << "captured"
                                                            << "close" << save << true << false;
    QTest::newRow("close, captured, Save fails") << "captured"
                                                 << "close" << save << true << false;
    QTest::newRow("clear, captured, Save fails") << "captured"
                                                 << "clear" << save << true << false;
    QTest::newRow("close, saved") << "saved"
                                  << "close" << cancel << false << true;
    // Blocks go to the recording's file as they arrive, so closing loses nothing and the window
    // need not ask.
    QTest::newRow("close, being recorded") << "recorded"
                                           << "close" << cancel << false << true;
    // The recording holds the captured blocks; what was typed is only in
    // the window.
    QTest::newRow("close, typed while recorded, Cancel") << "recorded then typed"
                                                         << "close" << cancel << true << false;
    QTest::newRow("close, typed while recorded, Save") << "recorded then typed"
                                                       << "close" << save << true << true;
    // Opening replaces the log with the content of a file, so there is nothing to lose although a
    // recording was running.
    QTest::newRow("close, opened while recorded") << "recorded then opened"
                                                  << "close" << cancel << false << true;
    // Saving covers the log as it was then. A block that arrives later makes it unsaved again.
    QTest::newRow("close, captured after saving") << "saved then captured"
                                                  << "close" << cancel << true << false;
    QTest::newRow("quit, typed, Cancel") << "typed"
                                         << "quit" << cancel << true << false;
    QTest::newRow("quit, opened file") << "opened"
                                       << "quit" << cancel << false << true;
    QTest::newRow("open, typed, Cancel") << "typed"
                                         << "open" << cancel << true << false;
    QTest::newRow("open, captured, Discard") << "captured"
                                             << "open" << discard << true << true;
    QTest::newRow("open, captured, Save") << "captured"
                                          << "open" << save << true << true;
    QTest::newRow("open, opened file") << "opened"
                                       << "open" << cancel << false << true;
    QTest::newRow("clear, captured, Cancel") << "captured"
                                             << "clear" << cancel << true << false;
    QTest::newRow("clear, captured, Save") << "captured"
                                           << "clear" << save << true << true;
    QTest::newRow("clear, cleared") << "cleared"
                                    << "clear" << cancel << false << true;
    QTest::newRow("drop, captured, Cancel") << "captured"
                                            << "drop" << cancel << true << false;
    QTest::newRow("drop, saved") << "saved"
                                 << "drop" << cancel << false << true;
}

// First brings the log into the state named by the row, then notes the starting values, sets the
// answers and performs the action. The checks at the end compare against those starting values,
// not against zero.
void TestLogFiles::unsavedLogIsNotLostWithoutAWord()
{
    QFETCH(QString, log);
    QFETCH(QString, action);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, done);
    const QString other = dir()->filePath(QStringLiteral("other.txt"));
    QVERIFY(writeBytes(other, QByteArrayLiteral("90 00 ;\r\n")));
    const QString saved = dir()->filePath(QStringLiteral("saved.txt"));
    const QString captured = QStringLiteral("A0 00 , A1 55 ;\n");
    // The window has to be visible first, since the rows that close it are judged by whether it
    // still is.
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));

    // Matches the rows that begin with "recorded", including the longer names. The recording has
    // to start before the block below arrives.
    if (log.startsWith(QLatin1String("recorded"))) {
        // On the disk as it arrives.
        window_->saveAnswers = {dir()->filePath(QStringLiteral("recorded.txt"))};
        window_->widget<QAction>("actionRecord")->trigger();
        QVERIFY(window_->widget<QAction>("actionRecord")->isChecked());
    }
    if (log != QLatin1String("empty")) {
        emit window_->captureThread().result(captured, 1.0);
    }
    if (log == QLatin1String("typed")) {
        // The captured block is removed again, so the typed text alone is what makes the log
        // unsaved.
        window_->log()->clear();
        QTest::keyClicks(window_->log(), QStringLiteral("a note"));
    } else if (log == QLatin1String("recorded then typed")) {
        // Typing goes in at the cursor, so it is moved behind the captured block; the check below
        // relies on the note being last.
        window_->log()->setCursorPosition(window_->log()->store().size());
        QTest::keyClicks(window_->log(), QStringLiteral("a note"));
        QVERIFY(window_->log()->toPlainText().endsWith(QLatin1String("a note")));
    } else if (log == QLatin1String("recorded then opened")) {
        window_->openAnswers = {other};
        window_->widget<QAction>("actionOpen")->trigger();
    } else if (log.startsWith(QLatin1String("saved"))) {
        window_->saveAnswers = {saved};
        window_->widget<QAction>("actionSave")->trigger();
        QVERIFY(window_->errors.isEmpty());
        if (log == QLatin1String("saved then captured")) {
            emit window_->captureThread().result(captured, 1.0);
        }
    } else if (log == QLatin1String("opened")) {
        window_->openAnswers = {other};
        window_->widget<QAction>("actionOpen")->trigger();
    } else if (log == QLatin1String("cleared")) {
        QTest::mouseClick(window_->widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    }
    // Setting up may already have led to a question, for instance when a captured log is cleared,
    // so the later check counts from here.
    const int questionsBefore = window_->unsavedQuestions;
    const QString before = window_->log()->toPlainText();
    // The window's own view of the log must agree with the question the row expects, before
    // anything is done to it.
    QCOMPARE(window_->logUnsaved(), asked);

    window_->unsavedAnswers = {QMessageBox::StandardButton(answer)};
    const QString target = dir()->filePath(QStringLiteral("kept.txt"));
    // The row's name steers the test here: "dialog" makes the save dialog return nothing and
    // "fails" makes the save go to a folder. Renaming such a row, or using these words in another,
    // changes what it tests.
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const bool saveDialogCancelled = tag.contains(QLatin1String("dialog"));
    // A folder cannot be saved over.
    const bool saveFails = tag.contains(QLatin1String("fails"));
    window_->saveAnswers = {saveDialogCancelled ? QString() : saveFails ? dir()->path() : target};
    window_->openAnswers = {other};
    const int openDialogsBefore = window_->openStarts.size();
    if (action == QLatin1String("close")) {
        window_->close();
    } else if (action == QLatin1String("quit")) {
        window_->widget<QAction>("actionQuit")->trigger();
    } else if (action == QLatin1String("open")) {
        window_->widget<QAction>("actionOpen")->trigger();
    } else if (action == QLatin1String("clear")) {
        QTest::mouseClick(window_->widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    } else {
        drop(QList<QUrl>{QUrl::fromLocalFile(other)});
    }

    // At most one question per action: a save that fails or is cancelled must not lead to a second
    // one.
    QCOMPARE(window_->unsavedQuestions - questionsBefore, asked ? 1 : 0);
    QCOMPARE(window_->errors.size(), saveFails ? 1 : 0);
    if (action == QLatin1String("close") || action == QLatin1String("quit")) {
        QCOMPARE(window_->isVisible(), !done);
    } else if (action == QLatin1String("clear")) {
        QCOMPARE(window_->log()->toPlainText(), done ? QString() : before);
    } else {
        // The other file holds "90 00 ;" and CR LF, which the log shows with a bare LF.
        QCOMPARE(window_->log()->toPlainText(), done ? QStringLiteral("90 00 ;\n") : before);
    }
    if (action == QLatin1String("open") && !done) {
        // Cancelled before the file dialog.
        QCOMPARE(window_->openStarts.size(), openDialogsBefore);
    }
    // Saved where the user said, before the log went.
    if (asked && answer == QMessageBox::Save && !saveDialogCancelled && !saveFails) {
        // `before` was taken ahead of the action, so this shows that the whole log reached the
        // file although the window has since closed or shows something else.
        QCOMPARE(readBytes(target), morvek::encodeLogText(before, "UTF-8"));
    } else {
        // Without a completed save the file must not exist at all, not even empty.
        QVERIFY(!QFile::exists(target));
    }
}

void TestLogFiles::dragEnterTakesOnlyUriLists_data()
{
    QTest::addColumn<bool>("withUrls");
    QTest::addColumn<bool>("withText");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("file") << true << false << true;
    QTest::newRow("file and text") << true << true << true;
    QTest::newRow("plain text") << false << true << false;
}

void TestLogFiles::dragEnterTakesOnlyUriLists()
{
    QFETCH(bool, withUrls);
    QFETCH(bool, withText);
    QFETCH(bool, accepted);
    QMimeData data;
    if (withUrls) {
        data.setUrls({QUrl::fromLocalFile(dir()->filePath(QStringLiteral("a.txt")))});
    }
    if (withText) {
        data.setText(QStringLiteral("A0 00 ;"));
    }
    QDragEnterEvent event(QPoint(20, 60), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Ignored beforehand, so that an accepted event afterwards is the window's own doing and not a
    // state the event started with.
    event.ignore();
    QCoreApplication::sendEvent(window_.get(), &event);
    QCOMPARE(event.isAccepted(), accepted);
    if (accepted) {
        QCOMPARE(event.dropAction(), Qt::CopyAction);
    }
}

// Every file starts with its own name, so the text in the log tells which of them was read and
// that the others were not appended.
void TestLogFiles::dropOfSeveralFilesReadsTheFirst()
{
    const QStringList names{QStringLiteral("first.log"), QStringLiteral("second.txt"),
                            QStringLiteral("third.txt")};
    QList<QUrl> urls;
    for (const QString& name : names) {
        QVERIFY(writeBytes(dir()->filePath(name), name.toLatin1() + "\r\nA0 ;\r\n"));
        urls.append(QUrl::fromLocalFile(dir()->filePath(name)));
    }
    window_->log()->setPlainText(SampleLog);
    drop(urls);
    // Any name is read as text, not only .txt.
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("first.log\nA0 ;\n"));
    QVERIFY(window_->errors.isEmpty());
    // A dropped file is not where the next dialog starts.
    QCOMPARE(window_->currentFileName(), QStringLiteral("Morvek_result.txt"));
}

void TestLogFiles::dropOfAWebLinkOrNoUrlReadsNothing_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("text");
    QTest::newRow("web link") << QList<QUrl>{QUrl(QStringLiteral("https://www.qt.io/index.txt"))}
                              << QString();
    // The first address decides. The local file behind it is not looked for, so the log stays as
    // it was.
    QTest::newRow("web link before a file")
        << QList<QUrl>{QUrl(QStringLiteral("https://example.org/log.txt")),
                       QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))}
        << QString();
    // Text that looks like a path is still just text and must not be opened as a file.
    QTest::newRow("plain text only") << QList<QUrl>{} << QStringLiteral("/etc/hostname");
}

// Nothing may change and no error may appear: such a drop is ignored, not reported.
void TestLogFiles::dropOfAWebLinkOrNoUrlReadsNothing()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, text);
    window_->log()->setPlainText(SampleLog);
    drop(urls, text);
    QCOMPARE(window_->log()->toPlainText(), SampleLog);
    QVERIFY(window_->errors.isEmpty());
}

void TestLogFiles::dropOfARawFileDecodesIt_data()
{
    // A raw file (golden/), the side file beside it (rate, SDA, SCL; a rate
    // of 0 for none), the text it decodes to, and the note in the status bar.
    QTest::addColumn<QString>("raw");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("sda");
    QTest::addColumn<int>("scl");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("note");
    QTest::addColumn<bool>("opened"); // through File > Open, not dropped
    // Without a side file the pins in the row are not used; the note names the rate and the pins
    // that were assumed instead.
    QTest::newRow("no side file: 923 kS/s, with a note")
        << "worked-example.raw" << 0.0 << 0 << 1 << "worked-example.txt"
        << "worked-example.raw: no rate is kept beside these raw samples; decoded at 923 kS/s, "
           "SDA FD0, SCL FD1"
        << false;
    QTest::newRow("24 MS/s beside it")
        << "fast-1M-24M-ringing.raw" << 24e6 << 0 << 1 << "fast-1M-24M-ringing.txt"
        << "fast-1M-24M-ringing.raw: raw samples decoded at 24000000 samples a second, SDA FD0, "
           "SCL FD1"
        << false;
    QTest::newRow("24 MS/s beside it, opened")
        << "fast-1M-24M-ringing.raw" << 24e6 << 0 << 1 << "fast-1M-24M-ringing.txt"
        << "fast-1M-24M-ringing.raw: raw samples decoded at 24000000 samples a second, SDA FD0, "
           "SCL FD1"
        << true;
    // The data line is bit 5 and the clock bit 2 here, so decoding with the pins of the other rows
    // would not give the expected text. The side file must really be read.
    QTest::newRow("pins beside it")
        << "pins-5-2-noisy-400k.raw" << morvek::probe::SampleRateHz << 5 << 2
        << "pins-5-2-noisy-400k.txt"
        << "pins-5-2-noisy-400k.raw: raw samples decoded at 923077 samples a second, SDA FD5, "
           "SCL FD2"
        << false;
}

// Raw samples dropped onto the window are decoded into the log, as the
// command line decodes them, not shown as text.
void TestLogFiles::dropOfARawFileDecodesIt()
{
    QFETCH(QString, raw);
    QFETCH(double, rate);
    QFETCH(int, sda);
    QFETCH(int, scl);
    QFETCH(QString, text);
    QFETCH(QString, note);
    QFETCH(bool, opened);
    const QString golden = QStringLiteral(MORVEK_GOLDEN_DIR "/");
    const QString path = dir()->filePath(raw);
    // Works on a copy, so the side file can be written next to it without changing the golden
    // folder.
    QVERIFY(QFile::copy(golden + raw, path));
    if (rate > 0) {
        morvek::RawInfo info;
        info.rate = rate;
        info.sdaBit = sda;
        info.sclBit = scl;
        // The side file is named after the whole raw file, extension included:
        // "fast-1M-24M-ringing.raw" has "fast-1M-24M-ringing.raw.json" beside it.
        QVERIFY(writeBytes(path + QStringLiteral(".json"),
                           QByteArray::fromStdString(morvek::formatRawInfo(info))));
    }
    window_->log()->setPlainText(SampleLog);
    if (opened) {
        window_->openAnswers = {path};
        window_->widget<QAction>("actionOpen")->trigger();
    } else {
        drop({QUrl::fromLocalFile(path)});
    }
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    // In the background, as a long file would be.
    auto* progress = window_->widget<QProgressBar>("progressBarLoad");
    // Waits with the event loop running, since the decoded text arrives through it. Comparing at
    // once would see a log that is still being filled.
    QTRY_VERIFY(progress->isHidden());
    // The expected text is taken byte for byte, without decodeLogText, so the golden text files
    // must have bare LF line ends as the log does.
    QCOMPARE(window_->log()->toPlainText(), QString::fromLatin1(readBytes(golden + text)));
    QCOMPARE(window_->statusBar()->currentMessage(), note);
    QVERIFY(!window_->logUnsaved());
}

void TestLogFiles::filesInUseAreRefused_data()
{
    // What holds the file (a text recording, a raw recording, the log being
    // opened), what is then asked to write it, and by which name: the same,
    // or another name of the same file (a hard link).
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("writer");
    QTest::addColumn<bool>("otherName");
    QTest::newRow("recorded text, raw samples onto it") << "record"
                                                        << "raw" << false;
    QTest::newRow("recorded text, raw samples by another name") << "record"
                                                                << "raw" << true;
    QTest::newRow("recorded text, Save as onto it") << "record"
                                                    << "save" << false;
    QTest::newRow("raw samples, Save as onto them") << "raw"
                                                    << "save" << false;
    QTest::newRow("raw samples, Save as by another name") << "raw"
                                                          << "save" << true;
    QTest::newRow("raw samples, Record to file onto them") << "raw"
                                                           << "record" << false;
    QTest::newRow("log being opened, raw samples onto it") << "open"
                                                           << "raw" << false;
}

// A file that a recording writes, or the log being opened, is no target for
// another save or recording: the recording would be emptied or taken over.
void TestLogFiles::filesInUseAreRefused()
{
    QFETCH(QString, holder);
    QFETCH(QString, writer);
    QFETCH(bool, otherName);
    // Maps the short words of the rows to the actions; whatever is not one of the three writers is
    // the open action.
    const auto action = [this](const QString& which) {
        return window_->widget<QAction>(which == QLatin1String("save")     ? "actionSave"
                                        : which == QLatin1String("record") ? "actionRecord"
                                        : which == QLatin1String("raw")    ? "actionRecordRaw"
                                                                           : "actionOpen");
    };
    const QString path = dir()->filePath(QStringLiteral("in-use.txt"));
    window_->log()->setPlainText(SampleLog);
    QByteArray content;
    if (holder == QLatin1String("open")) {
        // Large enough to be read in the background.
        while (content.size() <= morvek::BackgroundFromBytes) {
            content += morvek::encodeLogText(SampleLog, "UTF-8");
        }
        QVERIFY(writeBytes(path, content));
        window_->openAnswers = {path};
    } else {
        window_->saveAnswers = {path};
        // What the file must contain at the end: a text recording starts with the log shown, a raw
        // one has no samples because no capture runs.
        content = holder == QLatin1String("record") ? morvek::encodeLogText(SampleLog, "UTF-8")
                                                    : QByteArray();
    }
    action(holder)->trigger();
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    auto* progress = window_->widget<QProgressBar>("progressBarLoad");
    // Confirms that the file is held right now: a recording has its action switched on, a file
    // being read has its progress bar shown. Otherwise the refusal below would have nothing to
    // guard.
    QCOMPARE(action(holder)->isChecked() || !progress->isHidden(), true);

    QString target = path;
    if (otherName) {
        target = dir()->filePath(QStringLiteral("other-name"));
        // A hard link is a second name for the same inode and no symbolic link to resolve, so
        // comparing paths cannot find out that both are the file in use.
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()),
                 0);
    }
    struct stat before = {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    window_->saveAnswers = {target};
    action(writer)->trigger();
    if (writer == QLatin1String("raw")) {
        // The raw dialog proposes the text's name with .raw, never the text
        // file itself.
        QCOMPARE(window_->saveStarts.last(), dir()->filePath(QStringLiteral("in-use.raw")));
    }
    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->errors[0].second,
             QStringLiteral("Cannot open file for writing: ") +
                 (holder == QLatin1String("open")
                      ? QStringLiteral("This is the log file being opened; choose another name")
                      : QStringLiteral("A recording is writing this file; choose another name")));
    QVERIFY(!action(writer)->isChecked());

    // The holder goes on with its own file, untouched.
    struct stat after = {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    // An unchanged inode number shows that the file was not swapped for a new one by a rename,
    // which the recording would not notice: it would go on writing to the old, nameless file.
    QCOMPARE(after.st_ino, before.st_ino);
    if (holder == QLatin1String("open")) {
        QTRY_VERIFY(progress->isHidden());
        // The log holds the text without CR, so 52 bytes of each copy become 49 characters. The
        // size shows that loading went through to the end.
        QCOMPARE(window_->log()->store().size(), qint64(content.size() - content.count('\r')));
    } else {
        QVERIFY(action(holder)->isChecked());
        // Stops the recording, so that its file is complete before it is compared.
        action(holder)->trigger();
    }
    QCOMPARE(readBytes(path), content);
}

// A log opened from a file is read from it in place: a recording, which
// would empty the file first, must not take it; Save as replaces it whole,
// and the log still reads what it showed.
void TestLogFiles::fileALogIsShownFromTakesSavesNotRecordings_data()
{
    QTest::addColumn<QString>("writer");
    QTest::newRow("Record to file") << QStringLiteral("actionRecord");
    QTest::newRow("Record raw samples") << QStringLiteral("actionRecordRaw");
    QTest::newRow("Save as") << QStringLiteral("actionSave");
}

// Opens a log big enough to be read in place, adds a typed line, then aims a save or a recording
// at that same file. Whatever happens to the file, the window must show the same text afterwards.
void TestLogFiles::fileALogIsShownFromTakesSavesNotRecordings()
{
    QFETCH(QString, writer);
    const QString path = dir()->filePath(QStringLiteral("shown.txt"));
    QByteArray content;
    while (content.size() <= morvek::BackgroundFromBytes) {
        content += morvek::encodeLogText(SampleLog, "UTF-8");
    }
    QVERIFY(writeBytes(path, content));
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpen")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->isLoading(), 20000);
    // Makes sure that the text really is read from the file. If it had been copied into memory,
    // the rest would pass without testing anything.
    QVERIFY(window_->log()->store().mappedBytes() > 0);
    // The log now differs from the file, so a save has something to change and a refused recording
    // can be told from one that rewrote the same bytes.
    window_->log()->insertText(QStringLiteral("typed ;\n"));
    const QString shown = window_->log()->toPlainText();

    window_->saveAnswers = {path};
    window_->widget<QAction>(writer.toLatin1().constData())->trigger();
    if (writer == QLatin1String("actionSave")) {
        QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
        QCOMPARE(readBytes(path), morvek::encodeLogText(shown, "UTF-8"));
    } else {
        QCOMPARE(window_->errors.size(), 1);
        QCOMPARE(window_->errors[0].second,
                 QStringLiteral("Cannot open file for writing: The log shown is read from this "
                                "file; choose another name"));
        QVERIFY(!window_->widget<QAction>(writer.toLatin1().constData())->isChecked());
        QCOMPARE(readBytes(path), content);
    }
    // The window's own save must not be taken for a change made by somebody else.
    QVERIFY(!window_->log()->store().fileChanged());
    QCOMPARE(window_->log()->toPlainText(), shown);
}

// The text of a log opened in place is the file's: the window notices a
// change on disk by itself, says it once, and keeps what came after it.
void TestLogFiles::aShownFileChangedOnDiskIsSaidOnce()
{
    const QString path = dir()->filePath(QStringLiteral("shown.txt"));
    QByteArray content;
    while (content.size() <= morvek::BackgroundFromBytes) {
        content += morvek::encodeLogText(SampleLog, "UTF-8");
    }
    QVERIFY(writeBytes(path, content));
    auto* watch = window_->findChild<QTimer*>(QStringLiteral("fileWatch"));
    QVERIFY(watch != nullptr);
    // The timer that looks at the file is sped up to 20 ms, so the waits of 100 ms below each span
    // several looks.
    watch->setInterval(20);
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpen")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->isLoading(), 20000);
    QVERIFY(window_->log()->store().mappedBytes() > 0);
    // This block is not part of the file, so it has to survive whatever happens to the file's
    // text.
    window_->log()->appendCaptured(QStringLiteral("A0 55 ;\n"));
    // An untouched file is no news.
    QTest::qWait(100);
    QVERIFY(window_->errors.isEmpty());

    // Cutting the file is the hardest change for a mapped text: reading a mapped page wholly
    // beyond the new end raises SIGBUS. The window must cope with that and not just report a
    // different time or size.
    QVERIFY(QFile::resize(path, content.size() / 3));
    QTRY_COMPARE_WITH_TIMEOUT(window_->errors.size(), 1, 5000);
    QCOMPARE(window_->errors[0].first, QStringLiteral("Log File Changed"));
    QVERIFY2(window_->errors[0].second.startsWith(QDir::toNativeSeparators(path) +
                                                  QStringLiteral(" changed on disk")),
             qPrintable(window_->errors[0].second));
    // Several more looks at the same changed file must not repeat the message.
    QTest::qWait(100);
    QCOMPARE(window_->errors.size(), 1);
    const QString shown = window_->log()->toPlainText();
    QVERIFY(shown.endsWith(QStringLiteral("A0 55 ;\n")));
    QVERIFY(shown.contains(QStringLiteral("(the log file changed on disk")));
    // In the page where the shortened file ends, the mapping reads as zeros after the last byte.
    // They must not turn up in the log as characters.
    QVERIFY(!shown.contains(QChar(0)));

    // Another file opened is watched afresh.
    const QString other = dir()->filePath(QStringLiteral("other.txt"));
    QVERIFY(writeBytes(other, content));
    window_->openAnswers = {other};
    window_->widget<QAction>("actionOpen")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->isLoading(), 20000);
    QVERIFY(QFile::resize(other, 10));
    // The first message is still in the list, so the second file brings it to 2.
    QTRY_COMPARE_WITH_TIMEOUT(window_->errors.size(), 2, 5000);
    QVERIFY(window_->errors[1].second.startsWith(QDir::toNativeSeparators(other)));
}

// The hardest save: the log's text is read from the very file that is overwritten, and the folder
// allows no second file to write to first. The old bytes have to be copied aside before the first
// new one is written.
void TestLogFiles::saveInPlaceOntoTheFileTheLogIsShownFrom()
{
    // Permissions do not bind root: the folder would take the temporary file
    // and the file would not be written in place.
    RUN_AS_ORDINARY_USER();
    const QString folder = dir()->filePath(QStringLiteral("shared"));
    QVERIFY(QDir(dir()->path()).mkpath(QStringLiteral("shared")));
    const QString path = folder + QStringLiteral("/log.txt");
    QByteArray content;
    // The running number makes the lines differ, for example "A0 00 , A1 55 ; 7". With equal
    // lines, text read from the wrong place in the file would look right.
    for (int line = 0; content.size() <= 3 * morvek::BackgroundFromBytes; ++line) {
        content += "A0 00 , A1 55 ; " + QByteArray::number(line) + "\r\n";
    }
    QVERIFY(writeBytes(path, content));
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
    QVERIFY(QFile::setPermissions(folder, ownerOnly));
    const auto restore =
        qScopeGuard([&] { QFile::setPermissions(folder, ownerOnly | QFileDevice::WriteOwner); });

    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpen")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->isLoading(), 20000);
    QVERIFY(window_->log()->store().mappedBytes() > 0);
    // Shorter than the file: the save cuts the file the text was read from.
    window_->log()->store().remove(0, window_->log()->store().size() / 2);
    window_->log()->setCursorPosition(0);
    window_->log()->insertText(QStringLiteral("typed ;\n"));
    const QString shown = window_->log()->toPlainText();

    // The second round saves the same log again, now that the file has new content and the log no
    // longer reads from it. The result has to be the same.
    for (int round = 0; round < 2; ++round) {
        window_->saveAnswers = {path};
        window_->widget<QAction>("actionSave")->trigger();
        QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
        QCOMPARE(readBytes(path), morvek::encodeLogText(shown, "UTF-8"));
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("log.txt")});
        // The log reads the old bytes from their copy, not the new ones.
        QVERIFY(!window_->log()->store().fileChanged());
        QCOMPARE(window_->log()->toPlainText(), shown);
    }
}

// Provides main(), which reads the function and row names from the command line.
// runAsOrdinaryUser() depends on this when it starts a copy of the program for a single row.
QTEST_MAIN(TestLogFiles)
#include "tst_logfiles.moc"
