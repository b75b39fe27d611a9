// The interface on a Japanese system (run with LANG=ja_JP.UTF-8): the
// catalogue found through the system locale, translated texts and the ones
// that stay English.
#include <QCheckBox>
#include <QMenu>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include "AppTestSupport.h"
#include "FaultyDevice.h"
#include "FormProductInfo.h"
#include "SimUsbLibrary.h"
#include "Startup.h"
#include "StatisticsWindow.h"

namespace {
// Upper limit for the waits on a capture. QTRY_COMPARE_WITH_TIMEOUT polls and returns as soon as
// the value matches, so a generous limit costs time only when a test is going to fail. Waits
// without it use Qt Test's default of five seconds.
constexpr int CaptureTimeoutMs = 20000;
}

// Qt Test runs initTestCase() first and then the private slots in the order declared, calling a
// slot named with _data before the test it feeds. The two translators are the state the tests
// share. Each test that needs a window builds its own simulated library and window, so what one
// test plugs in or clicks doesn't reach the next.
class TestJapanese : public QObject
{
    Q_OBJECT

private slots:
    // When a check in here fails, Qt Test skips the remaining tests, so a wrong locale or an
    // unloaded catalogue gives one clear failure instead of a long list of mismatched texts.
    void initTestCase();

    void catalogue_data();
    void catalogue();
    void formTexts_data();
    void formTexts();
    void mnemonicsStayTheSame();
    void statusAndButtonTextsThroughACapture();
    void fileDialogAndErrors();
    void productDialog();
    void newWindowTexts();
    void statisticsBody();
    void busHealthTexts_data();
    void busHealthTexts();

private:
    // Members rather than locals of initTestCase(), because an application keeps only a pointer to
    // an installed translator and a destroyed translator takes its texts with it. They have to
    // last until the last test has run. QTEST_MAIN creates the application before the test object,
    // so they are also destroyed while the application still exists.
    QTranslator qtTranslator_;
    QTranslator translator_;
};

void TestJapanese::initTestCase()
{
    // The precondition of the whole run: the catalogues are picked by the system locale, so
    // without ja_JP the Japanese texts expected below could not appear.
    QCOMPARE(QLocale::system().name(), QStringLiteral("ja_JP"));
    // Exactly what the program's entry point does.
    morvek::installQtTranslation(*QCoreApplication::instance(), qtTranslator_);
    // A translator that has loaded nothing is empty. The file name is then compared as well, since
    // a catalogue for another language would also be non-empty.
    QVERIFY(!qtTranslator_.isEmpty());
    // Only the last part of the path is compared, so the directory the catalogue was found in may
    // differ between machines and builds.
    QCOMPARE(QFileInfo(qtTranslator_.filePath()).fileName(), QStringLiteral("qtbase_ja.qm"));
    morvek::installTranslation(*QCoreApplication::instance(), translator_);
    QVERIFY(!translator_.isEmpty());
    QCOMPARE(QFileInfo(translator_.filePath()).fileName(), QStringLiteral("morvek_ja.qm"));
}

// One row for each text looked up directly in the catalogues, without a window. A source string is
// the lookup key, so it must match the program's string character for character, including markup,
// "&", "%1" and line breaks.
void TestJapanese::catalogue_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("shown");

    const QString qtNotice = QStringLiteral(
        "This program uses <a href=\"https://www.qt.io/\">Qt</a> under LGPL license.");
    // The table keeps the expected text next to its key. A row whose shown text repeats the
    // source, such as "ProductCopyright", expects the same result as a row with an empty one.
    // Neither can tell an absent translation from an identical one, because translate() returns
    // the source when it finds nothing.
    const struct
    {
        // The same source may occur under several contexts, for example "Start" under both
        // "Morvek" and "MorvekClass", and each needs its own entry in the catalogue. The context
        // therefore belongs to the key and also goes into the row's name.
        const char* context;
        QString source;
        QString shown; // empty: the English source stands
    } entries[] = {
        {"Dialog", QStringLiteral("<a href=\"dummy\">Homepage</a>"),
         QStringLiteral("<a href=\"dummy\">ホームページ</a>")},
        {"Dialog", QStringLiteral("Close"), QStringLiteral("閉じる")},
        {"morvek::DevicesPane", QStringLiteral("Kind (a guess)"), QStringLiteral("種類 (推測)")},
        {"morvek::RegisterGridModel", QStringLiteral("Changes, oldest first:"),
         QStringLiteral("変化 (古い順):")},
        {"Dialog", QStringLiteral("Product Information"), QStringLiteral("製品情報")},
        {"Dialog", QStringLiteral("ProductCopyright"), QStringLiteral("ProductCopyright")},
        {"Dialog", qtNotice,
         QStringLiteral("このプログラムはLGPLライセンスの下に<a "
                        "href=\"https://www.qt.io/\">Qt</a>を使用します。")},
        {"Dialog", QStringLiteral("Version X.X.X.X"), QStringLiteral("バージョン\u3000XXXX")},
        {"Dialog", QStringLiteral("XXXXXXXXXX"), QStringLiteral("XXXXXXXXXX")},
        {"FormProductInfo", QStringLiteral("Product Information"), QStringLiteral("製品情報")},
        {"FormProductInfo", QStringLiteral("Version %1"), QStringLiteral("バージョン %1")},
        {"Morvek", QStringLiteral("Canceled..."), QStringLiteral("中断中...")},
        {"Morvek", QStringLiteral("Cannot open file for reading: %1"),
         QStringLiteral("ファイルを読み込み専用で開くことが出来ません。: %1")},
        {"Morvek", QStringLiteral("Cannot open file for writing: %1"),
         QStringLiteral("ファイルを書き込み専用で開くことが出来ません。: %1")},
        {"Morvek", QStringLiteral("Devices"), QStringLiteral("デバイス")},
        {"Morvek", QStringLiteral("Open raw samples..."), QStringLiteral("生サンプルを開く...")},
        {"Morvek", QStringLiteral("Save raw samples as..."),
         QStringLiteral("生サンプルに名前を付けて保存...")},
        {"Morvek", QStringLiteral("Disk limit for samples..."),
         QStringLiteral("サンプルのディスク上限...")},
        {"Morvek", QStringLiteral("Error"), QString()},
        {"Morvek", QStringLiteral("File Open Error"), QString()},
        {"Morvek", QStringLiteral("No Device Found."), QString()},
        {"Morvek", QStringLiteral("Not a regular file"),
         QStringLiteral("通常のファイルではありません")},
        {"Morvek", QStringLiteral("OK."), QString()},
        {"Morvek", QStringLiteral("Quit(&Q)"), QStringLiteral("終了(&Q)")},
        {"Morvek", QStringLiteral("Unsaved Log"), QStringLiteral("未保存のログ")},
        {"Morvek",
         QStringLiteral("Warning: SDA and SCL are the same pin (FD%1); nothing can be decoded."),
         QStringLiteral("警告: SDA と SCL が同じピン (FD%1) です。何もデコードできません。")},
        {"Morvek",
         QStringLiteral(
             "Refused to follow a symbolic link that another user owns in a shared folder"),
         QStringLiteral(
             "共有フォルダー内の他のユーザーが所有するシンボリックリンクはたどりません")},
        {"Morvek", QStringLiteral("Please Wait..."), QStringLiteral("お待ちください...")},
        {"Morvek", QStringLiteral("Ready."), QString()},
        {"Morvek", QStringLiteral("Running..."), QStringLiteral("動作中...")},
        {"Morvek", QStringLiteral("Start"), QStringLiteral("スタート")},
        {"Morvek", QStringLiteral("Trigger at %1 (%2 s): %3"),
         QStringLiteral("トリガー発生 %1 (%2 秒): %3")},
        {"Morvek", QStringLiteral("txt files (*.txt)"), QStringLiteral("テキストファイル (*.txt)")},
        {"MorvekClass", QStringLiteral("2009/04/06 00:00:00\nReady"), QString()},
        {"MorvekClass", QStringLiteral("About Qt"), QStringLiteral("Qtについて")},
        {"MorvekClass", QStringLiteral("CPU"), QString()},
        {"MorvekClass", QStringLiteral("Clear Log"), QStringLiteral("ログを消す")},
        {"MorvekClass", QStringLiteral("File(&F)"), QStringLiteral("ファイル(&F)")},
        {"MorvekClass", QStringLiteral("Help(&H)"), QStringLiteral("ヘルプ(&H)")},
        {"MorvekClass", QStringLiteral("Morvek"), QString()},
        {"MorvekClass", QStringLiteral("Open(&O)"), QStringLiteral("開く(&O)")},
        {"MorvekClass", QStringLiteral("Product Info"), QStringLiteral("製品情報")},
        {"MorvekClass", QStringLiteral("SCL"), QString()},
        {"MorvekClass", QStringLiteral("SDA"), QString()},
        {"MorvekClass", QStringLiteral("Save as(&S)"), QStringLiteral("名前を付けて保存(&S)")},
        {"MorvekClass", QStringLiteral("Start"), QStringLiteral("スタート")},
        {"MorvekClass", QStringLiteral("Word wrap"), QStringLiteral("右端で折り返す")},
        {"morvek::DevicesPane", QStringLiteral("Device files"), QStringLiteral("デバイスファイル")},
        {"morvek::DevicesPane", QStringLiteral("Changed between two marks"),
         QStringLiteral("二つのマークの間で変わったもの")},
        {"morvek::RegisterGridModel", QStringLiteral("bits %1:%2"), QStringLiteral("ビット %1:%2")},
        {"WaveformView", QStringLiteral("Samples kept from %1 on"),
         QStringLiteral("サンプルは %1 以降を保持")},
        {"morvek::SampleSaveJob", QStringLiteral("The samples were cleared before they were saved"),
         QStringLiteral("保存する前にサンプルが消去されました")},
        {"Morvek", QStringLiteral("SMBus PEC"), QStringLiteral("SMBus PEC チェック")},
        {"morvek::StatisticsWindow",
         QStringLiteral("SMBus PEC: %1 ok, %2 bad, %3 too short to hold one, %4 not checked (cut "
                        "by an error or the capture)"),
         QStringLiteral("SMBus PEC: 一致 %1, 不一致 %2, PEC を含むには短い転送 %3, 未検査 %4 "
                        "(エラーまたは取り込みの端で途切れた転送)")},
        {"morvek::TriggerPane", QStringLiteral("Armed"), QStringLiteral("待機中")},
        {"morvek::TriggerPane", QStringLiteral("Triggered"), QStringLiteral("トリガー発生")},
        {"WaveformView", QStringLiteral("Waveform: all eight pins"),
         QStringLiteral("波形: 8 本のピンすべて")},
        {"WaveformView", QStringLiteral("Waveform: time of day"), QStringLiteral("波形: 時刻")},
    };
    // Pins the size of the table, so that a row lost in an edit or a merge stops the build. Change
    // the number together with the table.
    static_assert(std::size(entries) == 58);
    // Turns each table entry into a test row, replacing an empty shown text with the source. With
    // the four Qt texts and the wrong-context row that follow, 58 entries give 63 rows.
    for (const auto& e : entries) {
        // The source is cut to 30 characters to keep row names short: "Cannot open file for
        // reading: %1" loses its "%1". The context in front separates equal sources, such as
        // "Product Information" in "Dialog" and "FormProductInfo". Both parts are passed as
        // arguments, so a percent sign in a source isn't read as a format.
        QTest::addRow("%s: %s", e.context, qPrintable(e.source.left(30)))
            << QString::fromLatin1(e.context) << e.source
            << (e.shown.isEmpty() ? e.source : e.shown);
    }
    // Qt's own texts, from Qt's catalogue: the buttons of the unsaved-log
    // question and the log view's context menu.
    QTest::newRow("Qt: Save") << "QPlatformTheme"
                              << "Save"
                              << "保存";
    // The expected words here are Qt's own, so a Qt release that rewords its Japanese catalogue
    // calls for a change in these rows, not in the program's catalogue.
    QTest::newRow("Qt: Discard") << "QPlatformTheme"
                                 << "Discard"
                                 << "変更を破棄";
    QTest::newRow("Qt: Cancel") << "QPlatformTheme"
                                << "Cancel"
                                << "キャンセル";
    // The ampersand is part of the key: "&Copy" is looked up, not "Copy". The Japanese text has no
    // C to underline, so the mnemonic follows it in brackets.
    QTest::newRow("Qt: Copy") << "QWidgetTextControl"
                              << "&Copy"
                              << "コピー(&C)";
    // A context must match too: the dialog's own code has no "Close".
    QTest::newRow("wrong context") << "Morvek"
                                   << "Clear Log"
                                   << "Clear Log";
}

// Asks the application itself, which searches its installed translators, so a row passes whichever
// of the two catalogues holds the text. In the wrong-context row, "Clear Log" is translated under
// "MorvekClass" but comes back in English under "Morvek".
void TestJapanese::catalogue()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, shown);
    // translate() takes its source as UTF-8, hence toUtf8(). The temporary byte arrays live until
    // the end of the full expression, so the pointers taken from them stay valid during the call.
    QCOMPARE(
        QCoreApplication::translate(context.toLatin1().constData(), source.toUtf8().constData()),
        shown);
}

// Each row names an object in the window, one of its Qt properties and the text expected there.
// Where the catalogue rows check that a translation exists, these check that it reaches the
// widget, which also depends on the object name and on the text being set through the translator.
void TestJapanese::formTexts_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("text");
    QTest::newRow("File menu") << "menuFile_F"
                               << "title"
                               << "ファイル(&F)";
    QTest::newRow("Help menu") << "menuHelp_H"
                               << "title"
                               << "ヘルプ(&H)";
    QTest::newRow("View menu") << "menuView"
                               << "title"
                               << "表示(&V)";
    QTest::newRow("Annotations") << "actionAnnotations"
                                 << "text"
                                 << "注釈";
    QTest::newRow("Statistics") << "actionStatistics"
                                << "text"
                                << "統計";
    QTest::newRow("Waveform") << "actionWaveform"
                              << "text"
                              << "波形";
    // A pane's caption is its windowTitle, while the action of the same name has a text. The two
    // come from separate properties and so have separate rows, even where the Japanese word is the
    // same.
    QTest::newRow("Waveform pane") << "dockWaveform"
                                   << "windowTitle"
                                   << "波形";
    // The three literals join without anything between them, so a space or line break added at a
    // seam would become part of the expected tooltip.
    QTest::newRow("Waveform keys")
        << "waveform"
        << "toolTip"
        << "+ と - またはホイールで拡大縮小、F で全体を表示、ドラッグか左右キーで移動、"
           "End で最新のサンプルに追従、Shift と左右キーでカーソルを移動、"
           "A と B でそこにマーカーを置きます";
    QTest::newRow("Waveform pins") << "actionWaveformAllPins"
                                   << "text"
                                   << "波形: 8 本のピンすべて";
    QTest::newRow("Waveform time of day") << "actionWaveformTimeOfDay"
                                          << "text"
                                          << "波形: 時刻";
    QTest::newRow("Devices pane action") << "actionDevices"
                                         << "text"
                                         << "デバイス";
    QTest::newRow("Devices pane") << "dockDevices"
                                  << "windowTitle"
                                  << "デバイス";
    // currentText is the entry selected in a fresh window, so this row depends on the default
    // choice as well as on its translation.
    QTest::newRow("Pointer width") << "pointerWidth"
                                   << "currentText"
                                   << "ポインタ: 推測";
    // The title as it stands while no device is selected; it asks the user to choose one above.
    QTest::newRow("Registers title") << "registersTitle"
                                     << "text"
                                     << "レジスタ: 上でデバイスを選んでください";
    QTest::newRow("Trigger") << "actionTrigger"
                             << "text"
                             << "トリガー";
    QTest::newRow("Trigger pane") << "dockTrigger"
                                  << "windowTitle"
                                  << "トリガー";
    QTest::newRow("Add a condition") << "pushAddCondition"
                                     << "text"
                                     << "追加";
    QTest::newRow("Next mark") << "actionNextMark"
                               << "text"
                               << "次のマーク";
    QTest::newRow("Snapshots to") << "checkSnapshots"
                                  << "text"
                                  << "スナップショットの保存先";
    QTest::newRow("Record raw samples") << "actionRecordRaw"
                                        << "text"
                                        << "生サンプルをファイルに記録...";
    QTest::newRow("Open") << "actionOpen"
                          << "text"
                          << "開く(&O)";
    QTest::newRow("Save as") << "actionSave"
                             << "text"
                             << "名前を付けて保存(&S)";
    QTest::newRow("Product Info") << "actionProduct_Info"
                                  << "text"
                                  << "製品情報";
    QTest::newRow("About Qt") << "actionAbout_Qt"
                              << "text"
                              << "Qtについて";
    QTest::newRow("Start") << "pushButtonStart"
                           << "text"
                           << "スタート";
    QTest::newRow("Clear Log") << "pushButtonClearLog"
                               << "text"
                               << "ログを消す";
    QTest::newRow("Word wrap") << "checkBoxWordWrap"
                               << "text"
                               << "右端で折り返す";
    QTest::newRow("Devices") << "labelDevices"
                             << "text"
                             << "デバイス";
    // The last three rows expect English in a Japanese window, matching the entries with an empty
    // shown text in the catalogue table.
    QTest::newRow("CPU stays English") << "label_3"
                                       << "text"
                                       << "CPU";
    QTest::newRow("SDA stays English") << "label_5"
                                       << "text"
                                       << "SDA";
    QTest::newRow("SCL stays English") << "label_6"
                                       << "text"
                                       << "SCL";
}

// Reads the text through Qt's property system, which lets one body serve menus, actions, panes,
// labels and combo boxes alike.
void TestJapanese::formTexts()
{
    QFETCH(QString, object);
    QFETCH(QString, property);
    QFETCH(QString, text);
    // Declared before the window that is built on it, so it is destroyed after the window. The
    // other tests keep the same order.
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    // The search goes by object name through all levels of children, so a row need not say where
    // in the window its object sits.
    QObject* target = window.findChild<QObject*>(object);
    // QVERIFY returns from the test on failure, so a renamed object is reported here and the next
    // line doesn't use a null pointer.
    QVERIFY(target != nullptr);
    // An unknown property name gives an invalid QVariant, which converts to an empty string, so a
    // misspelt property fails the comparison instead of passing unnoticed.
    QCOMPARE(target->property(property.toLatin1().constData()).toString(), text);
    // The title carries the program's version and isn't translated. A new version number has to be
    // entered here and in productDialog().
    QCOMPARE(window.windowTitle(), QStringLiteral("Morvek-2.1.1.0"));
}

// Checks that the Alt shortcuts survive translation. Each one comes from the letter after "&" in
// the text, so a translation that drops or changes "(&F)" would change the key the user has to
// press.
void TestJapanese::mnemonicsStayTheSame()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    const struct
    {
        const char* name;
        int key;
    } items[] = {{"menuFile_F", Qt::Key_F}, {"menuHelp_H", Qt::Key_H}};
    for (const auto& item : items) {
        auto* menu = window.widget<QMenu>(item.name);
        // mnemonic() extracts the shortcut from the text: "ファイル(&F)" gives Alt+F. A title without
        // "&" would give an empty sequence and fail.
        QCOMPARE(QKeySequence::mnemonic(menu->title()), QKeySequence(Qt::ALT | item.key));
    }
    QCOMPARE(QKeySequence::mnemonic(window.widget<QAction>("actionOpen")->text()),
             QKeySequence(Qt::ALT | Qt::Key_O));
    QCOMPARE(QKeySequence::mnemonic(window.widget<QAction>("actionSave")->text()),
             QKeySequence(Qt::ALT | Qt::Key_S));
}

// Follows the button and the status through a normal capture and then a failing one. The statuses
// stay English throughout while the button's texts are Japanese. The steps build on each other,
// because each click means start or stop depending on the state the previous step reached.
void TestJapanese::statusAndButtonTextsThroughACapture()
{
    morvek::SimUsbLibrary library;
    // The window is built on the wrapper, while the probe is plugged into the simulated library
    // underneath. Faults can then be switched on later without rebuilding the window.
    morvek::test::FaultyLibrary faulty(library);
    ScriptedMorvek window(faulty);
    QCOMPARE(window.status(), QStringLiteral("No Device Found."));
    library.plug();
    // The new probe is noticed while the event loop runs, so this has to poll. A plain comparison
    // directly after plug() could still see the old status.
    QTRY_COMPARE(window.status(), QStringLiteral("Ready."));

    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    // A plain comparison on purpose: the waiting text and the "OK." status must be there when the
    // click returns, before the capture is up and the button moves on to its running text.
    QCOMPARE(window.startButton()->text(), QStringLiteral("お待ちください..."));
    QCOMPARE(window.status(), QStringLiteral("OK."));
    QTRY_COMPARE_WITH_TIMEOUT(window.startButton()->text(), QStringLiteral("動作中..."),
                              CaptureTimeoutMs);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    // The second click asks for a stop, and the button says so at once. The stop itself takes
    // longer, so the return to the start text is polled for.
    QCOMPARE(window.startButton()->text(), QStringLiteral("中断中..."));
    QTRY_COMPARE_WITH_TIMEOUT(window.startButton()->text(), QStringLiteral("スタート"),
                              CaptureTimeoutMs);

    // Set once the button is back at its start text, so that the fault meets a new start and not
    // the end of the first capture.
    morvek::test::DeviceFaults faults;
    faults.stallFirmwareRequests = true;
    faulty.setFaults(faults);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    // The failure surfaces some time after the click, as the status "Error". The button must then
    // return to its start text as well, so that the user can try again.
    QTRY_COMPARE_WITH_TIMEOUT(window.status(), QStringLiteral("Error"), CaptureTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(window.startButton()->text(), QStringLiteral("スタート"),
                              CaptureTimeoutMs);
}

// Provokes one failure on opening and one on saving, with prepared answers in place of the file
// dialogs, and reads the messages the window collected.
void TestJapanese::fileDialogAndErrors()
{
    QTemporaryDir dir;
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    // The directory is new and empty, so this file can't exist and opening it must fail.
    window.openAnswers = {dir.filePath(QStringLiteral("missing.txt"))};
    window.widget<QAction>("actionOpen")->trigger();
    QCOMPARE(window.lastFilter, QStringLiteral("テキストファイル (*.txt)"));
    // Checking the count first makes the index in the following lines valid, and also shows that
    // one failure gives a single message.
    QCOMPARE(window.errors.size(), 1);
    QCOMPARE(window.errors[0].first, QStringLiteral("File Open Error"));
    // The catalogue's text up to its "%1". What follows is the reason for the failure, whose
    // wording isn't fixed here, so the message is compared by its beginning.
    const QString reading = QStringLiteral("ファイルを読み込み専用で開くことが出来ません。: ");
    QVERIFY2(window.errors[0].second.startsWith(reading), qPrintable(window.errors[0].second));
    // The placeholder was filled with the reason.
    QVERIFY(window.errors[0].second.size() > reading.size());
    QVERIFY(!window.errors[0].second.contains(QLatin1String("%1")));

    // A directory can't be opened as a file for writing, so the path of the temporary directory
    // itself brings about the save error.
    window.saveAnswers = {dir.path()};
    window.widget<QAction>("actionSave")->trigger();
    // The messages accumulate in the window, so the save error is the second one, at index 1.
    QCOMPARE(window.errors.size(), 2);
    QVERIFY(window.errors[1].second.startsWith(
        QStringLiteral("ファイルを書き込み専用で開くことが出来ません。: ")));
}

// The dialog already exists as a child of the main window, so its texts can be read without
// showing it.
void TestJapanese::productDialog()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    auto* dialog = window.findChild<FormProductInfo*>();
    QVERIFY(dialog != nullptr);
    auto text = [dialog](const char* name) {
        return dialog->findChild<QLabel*>(QString::fromLatin1(name))->text();
    };
    QCOMPARE(dialog->windowTitle(), QStringLiteral("製品情報"));
    // Combines the catalogue's "バージョン %1" with the program's version, so it fails if either the
    // translation or the filling of the placeholder goes wrong.
    QCOMPARE(text("labelProductVersion"), QStringLiteral("バージョン 2.1.1.0"));
    QCOMPARE(text("labelHomePage"), QStringLiteral("<a href=\"dummy\">ホームページ</a>"));
    QCOMPARE(text("labelQtLicense"),
             QStringLiteral("このプログラムはLGPLライセンスの下に<a "
                            "href=\"https://www.qt.io/\">Qt</a>を使用します。"));
    QCOMPARE(dialog->findChild<QPushButton*>(QStringLiteral("pushButtonClose"))->text(),
             QStringLiteral("閉じる"));
    // The name and the copyright line are the same in every language.
    QCOMPARE(text("labelProductName"), QStringLiteral("Orvanta Corporation Morvek"));
    QVERIFY(text("labelProductCopyright").startsWith(QLatin1String("Copyright")));
}

void TestJapanese::newWindowTexts()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    QCOMPARE(window.widget<QAction>("actionQuit")->text(), QStringLiteral("終了(&Q)"));
    // Only the first sentence of the hint is compared, so the text after it can change without
    // touching this test.
    QVERIFY(window.widget<QLabel>("labelEmptyLog")
                ->text()
                .startsWith(QStringLiteral("プローブが接続されていません。")));
    // Index 0 is FD0, the pin a new window already uses for SDA. Both lines then share a pin, the
    // warning appears, and its "%1" is filled with 0.
    window.widget<QComboBox>("comboBoxSelectSCL")->setCurrentIndex(0);
    QCOMPARE(window.widget<QLabel>("labelPinWarning")->text(),
             QStringLiteral("警告: SDA と SCL が同じピン (FD0) です。何もデコードできません。"));
}

// The Statistics window's figures in Japanese words; the numbers, the
// units and the address rows as morvek-cli stats prints them.
void TestJapanese::statisticsBody()
{
    using morvek::EventKind;
    // Builds an event from its kind and its position in samples; fields that matter to a
    // particular event are set through events.back() right after it is added.
    const auto at = [](EventKind kind, uint64_t sample) {
        morvek::TransferEvent e;
        e.kind = kind;
        e.sample = sample;
        return e;
    };
    // At 1,000,000 samples per second one sample lasts 1 µs. The first transfer runs from sample
    // 10 to 200 and the second from 1000 to 1100, which makes 190 + 100 = 290 busy samples out of
    // 2000, the 14.5 % expected below.
    std::vector<morvek::TransferEvent> events;
    events.push_back(at(EventKind::Start, 10));
    events.push_back(at(EventKind::Address, 12));
    // The address byte as sent on the bus: 0x50 shifted left by one, with the lowest bit 0 for a
    // write. That is why the row for 0x50 counts one write and no read.
    events.back().value = 0xA0;
    events.back().address = 0x50;
    events.push_back(at(EventKind::Data, 100));
    events.back().address = 0x50;
    events.push_back(at(EventKind::Stop, 200));
    // Ten samples per clock at 1 MS/s give the 100.0 kHz of the SCL line. The second transfer has
    // the same period, so the median and both ends of the range are equal.
    events.back().clockPeriod = 10;
    // 25 samples are the 25.0 µs of the longest stretch. The time shown beside it, 0.000200 s, is
    // that of this Stop at sample 200.
    events.back().stretch = 25;
    events.push_back(at(EventKind::Error, 300));
    events.back().error = morvek::BusError::SclStuckLow;
    events.push_back(at(EventKind::Lost, 400));
    events.back().count = 500;
    // Marks the 500 as an exact count, so the summary states it as lost samples. The wording "may
    // have been lost: up to" is covered by the list further down.
    events.back().flags = morvek::event::Exact;
    events.push_back(at(EventKind::Start, 1000));
    // The capture ends inside this transfer. It counts as the second transfer and as one cut off
    // by the end, but it has no address event and so adds no row to the address table.
    events.push_back(at(EventKind::PartialEnd, 1100));
    events.back().clockPeriod = 10;
    morvek::BusStats stats(1e6);
    stats.add(events.data(), events.size());
    // The total length is given separately, as the last event lies at sample 1100. 2000 samples
    // make the 0.002000 s of the first line and the base of the bus utilisation.
    stats.setSamples(2000);

    morvek::StatisticsWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("統計"));
    window.showStats(stats, /*now=*/true);
    QCOMPARE(window.text(),
             QStringLiteral("サンプル数: 2000 (0.002000 秒, 毎秒 1000000 サンプル)\n"
                            "転送数: 2\n"
                            "アドレス     転送数   読み出し   書き込み     NACK\n"
                            "0x50             1          0          1        0\n"
                            "SCL レート: 中央値 100.0 kHz, 範囲 100.0 kHz から 100.0 kHz\n"
                            "最長のクロックストレッチ: 25.0 µs (0.000200 秒)\n"
                            "バスエラー: 1\n"
                            "  SCL が Low のまま: 1\n"
                            "転送の途中で終わったキャプチャ: 1\n"
                            "失われたサンプル: 500\n"
                            "バス使用率: 14.5 %\n"));
    // Every other line of the summary has its words too.
    for (const char* english :
         {"time: %1 s (captures at several rates)", "SCL rate: no clock seen",
          "longest clock stretch: none", "capture began inside a transfer: %1",
          "samples may have been lost: up to %1", "byte cut by start", "byte cut by stop",
          "transfer without stop", "SDA stuck low"}) {
        // An untranslated text comes back unchanged, so being different from the English is enough
        // to show that a translation exists; its wording isn't checked here. QVERIFY2 prints the
        // English text, which tells which one is missing.
        const QString shown = QCoreApplication::translate("morvek::StatisticsWindow", english);
        QVERIFY2(shown != QString::fromUtf8(english), english);
    }
}

// The bus speed travels as an int and is cast back to the enum in the test, so the enum needn't be
// registered as a type for test data.
void TestJapanese::busHealthTexts_data()
{
    QTest::addColumn<int>("sda");
    QTest::addColumn<int>("scl");
    QTest::addColumn<int>("bus");
    QTest::addColumn<QString>("message");
    // SDA on FD0 and SCL on FD1 fit the simulated probe, so the speed of the bus is the one thing
    // left to complain about.
    QTest::newRow("too fast") << 0 << 1 << int(morvek::sim::I2cSpeed::Fast)
                              << QStringLiteral("バスが 923 kS/s には速すぎます: 4 MS/s "
                                                "以上を選んでください");
    // The traffic is on FD0 and FD1 while the window listens on FD2 and FD3, so the message lists
    // the pins that do change.
    QTest::newRow("other pins")
        << 2 << 3 << int(morvek::sim::I2cSpeed::Standard)
        << QStringLiteral("SDA FD2 と SCL FD3 に I2C の転送がありません。変化しているピン: FD0, "
                          "FD1");
    // The right two pins in the wrong roles. The message is that of the previous row with a
    // question added, asking whether SDA and SCL are swapped.
    QTest::newRow("swapped") << 1 << 0 << int(morvek::sim::I2cSpeed::Standard)
                             << QStringLiteral("SDA FD1 と SCL FD0 に I2C "
                                               "の転送がありません。変化しているピン: FD0, FD1 "
                                               "(SDA と SCL が逆ではありませんか?)");
}

// Runs a real capture against the simulated probe for each row and waits for the advice in the
// status bar, which can only come once samples have been looked at.
void TestJapanese::busHealthTexts()
{
    QFETCH(int, sda);
    QFETCH(int, scl);
    QFETCH(int, bus);
    QFETCH(QString, message);
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    morvek::SimProbeOptions probe;
    // The speed must be in the options before plug(), which receives them with the probe.
    probe.i2cSpeed = static_cast<morvek::sim::I2cSpeed>(bus);
    library.plug(probe);
    // Start needs a device to work with, so the test waits until the probe is in the window's
    // list.
    QTRY_COMPARE(window.devices()->count(), 1);
    window.widget<QComboBox>("comboBoxSelectSDA")->setCurrentIndex(sda);
    window.widget<QComboBox>("comboBoxSelectSCL")->setCurrentIndex(scl);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(window.widget<QStatusBar>("statusBar")->currentMessage(), message,
                              CaptureTimeoutMs);
    // Stops the capture and waits for the start text, so that the window isn't torn down at the
    // end of the row while a capture is still running.
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(window.startButton()->text(), QStringLiteral("スタート"),
                              CaptureTimeoutMs);
}

// Provides main() with an application object, created before the test object. The moc output is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestJapanese)
#include "tst_japanese.moc"
