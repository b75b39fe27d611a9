// The main window form and the product dialog: objects, order, properties and
// texts as the other parts of the window rely on them, the identity the
// window sets up, and the embedded resources.
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFontMetrics>
#include <QFormLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTextBlock>
#include <QToolBar>
#include <QTranslator>
#include <QtTest>

#include "AppTestSupport.h"
#include "FirmwareImage.h"
#include "FormProductInfo.h"
#include "ProbeProtocol.h"
#include "SimUsbLibrary.h"
#include "Startup.h"
#include "ui_FormProductInfo.h"
#include "ui_Morvek.h"

namespace {

// Records the addresses that the desktop was asked to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Addresses are appended in order of arrival and repeats are kept, so comparing the list with
    // a one-element list also catches a link that opens nothing or opens twice.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by the string "open", so it has to stay a slot with that name
    // and a single QUrl parameter. A rename would still compile and fail only at run time.
    void open(const QUrl& url) { opened.append(url); }
};

// Follows nextInFocusChain() for the given number of hops, counting the first widget as hop one,
// and collects the widgets that Tab can reach. The focus chain is a ring, so the step limit is
// what ends the walk, and a widget may show up twice when the limit exceeds the ring. Callers have
// to drop the repeats.
QList<QWidget*> focusChain(QWidget* first, int steps)
{
    QList<QWidget*> chain;
    QWidget* w = first;
    for (int i = 0; i < steps && w != nullptr; ++i) {
        // TabFocus is a single bit that StrongFocus and WheelFocus also contain, so the mask
        // accepts those policies too, while ClickFocus and NoFocus fall out.
        if (w->focusPolicy() & Qt::TabFocus) {
            chain.append(w);
        }
        w = w->nextInFocusChain();
    }
    return chain;
}

} // namespace

// Qt Test runs the private slots in the order declared here, with initTestCase() ahead of them
// all. A slot whose name ends in _data fills the table for the slot of the same name without that
// ending, which then runs once per row.
class TestForms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void formObjectsInCreationOrder();
    void formLayouts_data();
    void formLayouts();
    void formProperties_data();
    void formProperties();
    void formPaletteOfInfoLabel();
    void formTexts_data();
    void formTexts();
    void formMenusAndToolBar();
    void formKeepsAnExistingObjectName();
    void formFocusOrder();

    void windowTitleAndIdentity();
    void windowPinSelectorsAndDeviceSelector();
    void windowLogViewIsPlainMonospaceAndEditable();
    void windowDropsAreLeftToTheWindow();
    void windowGrowsOnlyTheLogView();

    void resourcesAreEmbedded();

    void productDialogTexts();
    void productDialogForm();
    void productDialogLinksOpenTheProgramsAddresses_data();
    void productDialogLinksOpenTheProgramsAddresses();
    void productDialogLinkClickedWithTheMouse();
    void productDialogIsModelessChildOfTheWindow();
    void aboutQtShowsTheToolkitsBox();

private:
    // A member rather than a local of initTestCase(), because the application refers to an
    // installed translator without owning it, and the tests look up texts long after that function
    // has returned.
    QTranslator translator_;
};

// Puts the translation in place before any form exists, since setupUi() fetches its texts at the
// moment it is called. A failure here keeps the other tests from running.
void TestForms::initTestCase()
{
    // The texts expected in the later tests are English, so a run under another system language
    // stops here instead of failing in many places.
    QCOMPARE(QLocale::system().name().left(2), QStringLiteral("en"));
    morvek::installTranslation(*QCoreApplication::instance(), translator_);
}

// Runs the generated setupUi() on a bare QMainWindow, so what is checked comes from the form alone
// and not from the program's window class. Positions are compared by pointer, which pins both the
// order and the identity of the objects.
void TestForms::formObjectsInCreationOrder()
{
    QMainWindow window;
    Ui::MorvekClass ui;
    ui.setupUi(&window);

    QStringList actions;
    // children() keeps the order in which children were added, so the collected names give the
    // creation order. Unnamed actions are passed over, which leaves the ones the form named.
    for (QObject* child : window.children()) {
        if (qobject_cast<QAction*>(child) != nullptr && !child->objectName().isEmpty()) {
            actions.append(child->objectName());
        }
    }
    QCOMPARE(actions,
             (QStringList{"actionOpen", "actionSave", "actionProduct_Info", "actionAbout_Qt"}));

    QCOMPARE(window.centralWidget(), ui.centralWidget);
    QCOMPARE(ui.centralWidget->layout(), ui.horizontalLayout_3);
    QCOMPARE(ui.horizontalLayout_3->count(), 2);
    QCOMPARE(ui.horizontalLayout_3->itemAt(0)->widget(), ui.textEdit);
    QCOMPARE(ui.horizontalLayout_3->itemAt(1)->widget(), ui.widget_2);
    QVERIFY(qobject_cast<LogView*>(ui.textEdit) != nullptr);

    QCOMPARE(ui.widget_2->layout(), ui.verticalLayout);
    QCOMPARE(ui.verticalLayout->count(), 7);
    QCOMPARE(ui.verticalLayout->itemAt(0)->widget(), ui.labelInfo);
    QCOMPARE(ui.verticalLayout->itemAt(1)->widget(), ui.pushButtonStart);
    QCOMPARE(ui.verticalLayout->itemAt(2)->widget(), ui.pushButtonClearLog);
    // Entries 3 and 4 are nested layouts and entry 6 is a spacer. widget() returns null for such
    // items, hence the layout() and spacerItem() accessors.
    QCOMPARE(ui.verticalLayout->itemAt(3)->layout(), ui.horizontalLayout_2);
    QCOMPARE(ui.verticalLayout->itemAt(4)->layout(), ui.formLayout);
    QCOMPARE(ui.verticalLayout->itemAt(5)->widget(), ui.checkBoxWordWrap);
    QCOMPARE(ui.verticalLayout->itemAt(6)->spacerItem(), ui.verticalSpacer);

    QCOMPARE(ui.horizontalLayout_2->count(), 2);
    QCOMPARE(ui.horizontalLayout_2->itemAt(0)->widget(), ui.label_3);
    QCOMPARE(ui.horizontalLayout_2->itemAt(1)->widget(), ui.progressBarCpu);

    QCOMPARE(ui.formLayout->rowCount(), 2);
    QCOMPARE(ui.formLayout->itemAt(0, QFormLayout::LabelRole)->widget(), ui.label_5);
    QCOMPARE(ui.formLayout->itemAt(0, QFormLayout::FieldRole)->widget(), ui.comboBoxSelectSDA);
    QCOMPARE(ui.formLayout->itemAt(1, QFormLayout::LabelRole)->widget(), ui.label_6);
    QCOMPARE(ui.formLayout->itemAt(1, QFormLayout::FieldRole)->widget(), ui.comboBoxSelectSCL);

    // Layouts are not widgets, so a control inside a nested layout still has the widget that
    // carries the outermost layout as its parent. label_3 and comboBoxSelectSDA are such nested
    // cases. The casts give the braced list one common element type.
    for (QWidget* w : {static_cast<QWidget*>(ui.labelInfo), static_cast<QWidget*>(ui.label_3),
                       static_cast<QWidget*>(ui.comboBoxSelectSDA),
                       static_cast<QWidget*>(ui.checkBoxWordWrap)}) {
        QCOMPARE(w->parentWidget(), ui.widget_2);
    }
    QCOMPARE(window.menuBar(), ui.menuBar);
    QCOMPARE(window.statusBar(), ui.statusBar);
    QCOMPARE(ui.menuFile_F->parent(), ui.menuBar);
    QCOMPARE(ui.menuHelp_H->parent(), ui.menuBar);
    // The form leaves both selectors empty; the eight pin names come from the window, as
    // windowPinSelectorsAndDeviceSelector() checks.
    QVERIFY(ui.comboBoxSelectSDA->count() == 0 && ui.comboBoxSelectSCL->count() == 0);
}

void TestForms::formLayouts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("spacing");
    QTest::addColumn<QMargins>("margins"); // (-1, ...) where the form sets none

    QTest::newRow("horizontalLayout_3") << "horizontalLayout_3" << 1 << QMargins(1, 1, 1, 1);
    QTest::newRow("verticalLayout") << "verticalLayout" << 4 << QMargins(2, 2, 2, 2);
    // A negative left margin is the marker for "none set". formLayouts() looks at left() alone and
    // then expects 0 on all four sides, so the other three values in such a row are not used.
    QTest::newRow("horizontalLayout_2") << "horizontalLayout_2" << 6 << QMargins(-1, -1, -1, -1);
    QTest::newRow("formLayout") << "formLayout" << 6 << QMargins(-1, -1, -1, -1);
}

// Builds a fresh form for each row, so no row can affect the next one.
void TestForms::formLayouts()
{
    QFETCH(QString, name);
    QFETCH(int, spacing);
    QFETCH(QMargins, margins);

    QMainWindow window;
    Ui::MorvekClass ui;
    ui.setupUi(&window);
    // findChild() searches recursively, which is how the layouts nested inside verticalLayout are
    // reached by name.
    auto* layout = window.findChild<QLayout*>(name);
    QVERIFY(layout != nullptr);
    QCOMPARE(layout->spacing(), spacing);
    if (margins.left() >= 0) {
        QCOMPARE(layout->contentsMargins(), margins);
    } else {
        // Nested layouts the form leaves alone take no margins of their own.
        QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    }
    // The cast succeeds for the formLayout row and skips the check for the box layouts. Left
    // unset, the growth policy follows the widget style, so this confirms a value that does not
    // vary by platform.
    if (auto* form = qobject_cast<QFormLayout*>(layout)) {
        QCOMPARE(form->fieldGrowthPolicy(), QFormLayout::AllNonFixedFieldsGrow);
    }
    // An empty alignment lets an item fill its whole cell; a flag such as AlignLeft would shrink
    // it to its size hint.
    for (int i = 0; i < layout->count(); ++i) {
        QCOMPARE(layout->itemAt(i)->alignment(), Qt::Alignment());
    }
}

// The type stored in the QVariant selects the comparison in formProperties(). Enum and flag values
// are cast to int so that they take the Int branch; a row with a new type needs a new case there,
// or it ends in QFAIL.
void TestForms::formProperties_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("window size") << "MorvekClass"
                                 << "size" << QVariant(QSize(782, 506));
    QTest::newRow("textEdit acceptDrops") << "textEdit"
                                          << "acceptDrops" << QVariant(false);
    QTest::newRow("textEdit frameShape") << "textEdit"
                                         << "frameShape" << QVariant(int(QFrame::WinPanel));
    QTest::newRow("textEdit lineWrapMode") << "textEdit"
                                           << "lineWrapMode" << QVariant(int(LogView::NoWrap));
    QTest::newRow("textEdit readOnly") << "textEdit"
                                       << "readOnly" << QVariant(false);
    // A height of 0 sets no lower limit. The width of 113 is the same bound that
    // windowGrowsOnlyTheLogView() checks on the finished window.
    QTest::newRow("widget_2 minimumSize") << "widget_2"
                                          << "minimumSize" << QVariant(QSize(113, 0));
    QTest::newRow("labelInfo autoFillBackground") << "labelInfo"
                                                  << "autoFillBackground" << QVariant(true);
    QTest::newRow("labelInfo frameShape") << "labelInfo"
                                          << "frameShape" << QVariant(int(QFrame::Box));
    QTest::newRow("labelInfo frameShadow") << "labelInfo"
                                           << "frameShadow" << QVariant(int(QFrame::Plain));
    QTest::newRow("labelInfo alignment") << "labelInfo"
                                         << "alignment" << QVariant(int(Qt::AlignCenter));
    QTest::newRow("pushButtonStart autoFillBackground") << "pushButtonStart"
                                                        << "autoFillBackground" << QVariant(true);
    // Checkable but not checked, as the next row shows: the button acts as a toggle that starts in
    // the off state. pushButtonClearLog is an ordinary push button by contrast.
    QTest::newRow("pushButtonStart checkable") << "pushButtonStart"
                                               << "checkable" << QVariant(true);
    QTest::newRow("pushButtonStart checked") << "pushButtonStart"
                                             << "checked" << QVariant(false);
    QTest::newRow("pushButtonClearLog checkable") << "pushButtonClearLog"
                                                  << "checkable" << QVariant(false);
    QTest::newRow("progressBarCpu value") << "progressBarCpu"
                                          << "value" << QVariant(0);
    QTest::newRow("progressBarCpu minimum") << "progressBarCpu"
                                            << "minimum" << QVariant(0);
    QTest::newRow("progressBarCpu maximum") << "progressBarCpu"
                                            << "maximum" << QVariant(100);
    QTest::newRow("progressBarCpu alignment") << "progressBarCpu"
                                              << "alignment" << QVariant(int(Qt::AlignCenter));
    QTest::newRow("checkBoxWordWrap checked") << "checkBoxWordWrap"
                                              << "checked" << QVariant(false);
    QTest::newRow("menuBar geometry") << "menuBar"
                                      << "geometry" << QVariant(QRect(0, 0, 782, 20));
}

void TestForms::formProperties()
{
    QFETCH(QString, object);
    QFETCH(QString, property);
    QFETCH(QVariant, expected);

    QMainWindow window;
    Ui::MorvekClass ui;
    ui.setupUi(&window);
    // findChild() looks below the window and never returns the window itself, so the window's own
    // name is handled separately. setupUi() has named the unnamed window MorvekClass by this
    // point.
    QObject* target = object == window.objectName() ? &window : window.findChild<QObject*>(object);
    QVERIFY2(target != nullptr, qPrintable(object));
    const QVariant actual = target->property(property.toLatin1().constData());
    // An unknown property name yields an invalid QVariant, which converts to 0 or false. Without
    // this check a misspelt name in a row that expects 0, such as "progressBarCpu minimum", would
    // pass.
    QVERIFY2(actual.isValid(), qPrintable(property));
    // The switch goes by the expected type, not the actual one, because a property may come back
    // as an enum or flag type. Converting both sides to int makes them comparable.
    switch (expected.typeId()) {
    case QMetaType::Int:
        QCOMPARE(actual.toInt(), expected.toInt());
        break;
    case QMetaType::Bool:
        QCOMPARE(actual.toBool(), expected.toBool());
        break;
    case QMetaType::QSize:
        QCOMPARE(actual.toSize(), expected.toSize());
        break;
    case QMetaType::QRect:
        QCOMPARE(actual.toRect(), expected.toRect());
        break;
    default:
        QFAIL("unexpected column type");
    }

    // Size policies and the spacer, which have no simple property to compare.
    QCOMPARE(ui.widget_2->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(ui.widget_2->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui.progressBarCpu->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(ui.progressBarCpu->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    // The spacer asks for no room of its own, but its expanding vertical policy lets it take the
    // spare height below the controls. These checks do not depend on the row and are repeated with
    // each one.
    QCOMPARE(ui.verticalSpacer->sizeHint(), QSize(0, 0));
    QCOMPARE(ui.verticalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(ui.verticalSpacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    // The form names the Japanese Windows Gothic face and nothing else.
    QCOMPARE(ui.textEdit->font().families().value(0), QStringLiteral("ＭＳ ゴシック"));
    // Spells the name out by code point: two fullwidth letters, an ordinary space (0x20) and four
    // katakana. A halfwidth M or an ideographic space looks much alike in an editor but would name
    // a different font family.
    QCOMPARE(ui.textEdit->font().families().value(0).toUcs4(),
             (QList<uint>{0xFF2D, 0xFF33, 0x20, 0x30B4, 0x30B7, 0x30C3, 0x30AF}));
}

// Checks the colours group by group, since a palette may differ between them: Base is white in
// Active and Inactive but green in Disabled, while Window is green in all three. The label fills
// its own background (see the autoFillBackground row), and the Window brush is what it fills with.
void TestForms::formPaletteOfInfoLabel()
{
    QMainWindow window;
    Ui::MorvekClass ui;
    ui.setupUi(&window);
    const QPalette p = ui.labelInfo->palette();
    const QColor white(255, 255, 255);
    const QColor green(144, 238, 144);
    QCOMPARE(p.color(QPalette::Active, QPalette::Base), white);
    QCOMPARE(p.color(QPalette::Inactive, QPalette::Base), white);
    QCOMPARE(p.color(QPalette::Disabled, QPalette::Base), green);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QCOMPARE(p.color(group, QPalette::Window), green);
        // The colour alone is not enough: a brush with style NoBrush still reports a colour but
        // paints nothing.
        QCOMPARE(p.brush(group, QPalette::Window).style(), Qt::SolidPattern);
    }
}

void TestForms::formTexts_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("text");

    QTest::newRow("title") << "MorvekClass"
                           << "windowTitle"
                           << "Morvek";
    // The ampersand marks the next letter as the mnemonic and is part of the stored text, so it
    // belongs in the expected value as well.
    QTest::newRow("actionOpen") << "actionOpen"
                                << "text"
                                << "Open(&O)";
    QTest::newRow("actionSave") << "actionSave"
                                << "text"
                                << "Save as(&S)";
    QTest::newRow("actionProduct_Info") << "actionProduct_Info"
                                        << "text"
                                        << "Product Info";
    QTest::newRow("actionAbout_Qt") << "actionAbout_Qt"
                                    << "text"
                                    << "About Qt";
    // Two lines in one label. This is a placeholder that the window replaces at start, which
    // windowTitleAndIdentity() checks.
    QTest::newRow("labelInfo") << "labelInfo"
                               << "text"
                               << "2009/04/06 00:00:00\nReady";
    QTest::newRow("pushButtonStart") << "pushButtonStart"
                                     << "text"
                                     << "Start";
    QTest::newRow("pushButtonClearLog") << "pushButtonClearLog"
                                        << "text"
                                        << "Clear Log";
    QTest::newRow("label_3") << "label_3"
                             << "text"
                             << "CPU";
    QTest::newRow("label_5") << "label_5"
                             << "text"
                             << "SDA";
    QTest::newRow("label_6") << "label_6"
                             << "text"
                             << "SCL";
    QTest::newRow("checkBoxWordWrap") << "checkBoxWordWrap"
                                      << "text"
                                      << "Word wrap";
    QTest::newRow("menuFile_F") << "menuFile_F"
                                << "title"
                                << "File(&F)";
    QTest::newRow("menuHelp_H") << "menuHelp_H"
                                << "title"
                                << "Help(&H)";
}

// Compares each text as set by setupUi() and then looks the same text up directly. translate()
// returns its source text when no translation is found, so the second comparison fails if the
// installed translation changes a form text.
void TestForms::formTexts()
{
    QFETCH(QString, object);
    QFETCH(QString, property);
    QFETCH(QString, text);

    QMainWindow window;
    Ui::MorvekClass ui;
    ui.setupUi(&window);
    QObject* target = object == window.objectName() ? &window : window.findChild<QObject*>(object);
    QVERIFY(target != nullptr);
    QCOMPARE(target->property(property.toLatin1().constData()).toString(), text);
    // Every form text is looked up in the form's context.
    QCOMPARE(QCoreApplication::translate("MorvekClass", text.toUtf8().constData()), text);
}

void TestForms::formMenusAndToolBar()
{
    QMainWindow window;
    Ui::MorvekClass ui;
    ui.setupUi(&window);
    const QList<QAction*> bar = ui.menuBar->actions();
    QCOMPARE(bar.size(), 2);
    // A menu stands in the bar as its menuAction(), so comparing these pointers checks the order
    // of the menus.
    QCOMPARE(bar[0], ui.menuFile_F->menuAction());
    QCOMPARE(bar[1], ui.menuHelp_H->menuAction());
    QCOMPARE(ui.menuFile_F->actions(), (QList<QAction*>{ui.actionOpen, ui.actionSave}));
    QCOMPARE(ui.menuHelp_H->actions(), (QList<QAction*>{ui.actionProduct_Info, ui.actionAbout_Qt}));
    for (QAction* action :
         {ui.actionOpen, ui.actionSave, ui.actionProduct_Info, ui.actionAbout_Qt}) {
        QVERIFY(action->icon().isNull());
        QVERIFY(action->shortcut().isEmpty());
        QVERIFY(action->isEnabled());
    }
    QCOMPARE(window.toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    // The form's tool bar is empty; the window puts the device selector into it afterwards.
    QVERIFY(ui.mainToolBar->actions().isEmpty());
    // The mnemonic letters are the only keyboard access.
    QCOMPARE(QKeySequence::mnemonic(ui.menuFile_F->title()), QKeySequence(Qt::ALT | Qt::Key_F));
    QCOMPARE(QKeySequence::mnemonic(ui.menuHelp_H->title()), QKeySequence(Qt::ALT | Qt::Key_H));
}

// setupUi() sets the object name only when there is none yet. The unnamed case matters for the
// tables above, whose "MorvekClass" rows are matched against window.objectName().
void TestForms::formKeepsAnExistingObjectName()
{
    QMainWindow named;
    named.setObjectName(QStringLiteral("already"));
    Ui::MorvekClass ui;
    ui.setupUi(&named);
    QCOMPARE(named.objectName(), QStringLiteral("already"));

    QMainWindow unnamed;
    Ui::MorvekClass ui2;
    ui2.setupUi(&unnamed);
    QCOMPARE(unnamed.objectName(), QStringLiteral("MorvekClass"));
}

void TestForms::formFocusOrder()
{
    QMainWindow window;
    Ui::MorvekClass ui;
    ui.setupUi(&window);
    // Forty hops have to be enough to reach checkBoxWordWrap, the last one wanted. If the form
    // gains many widgets ahead of it, the walk ends too early and the comparison fails with the
    // tail missing.
    const QList<QWidget*> chain = focusChain(ui.textEdit, 40);
    const QList<QWidget*> wanted{ui.textEdit,          ui.pushButtonStart,   ui.pushButtonClearLog,
                                 ui.comboBoxSelectSDA, ui.comboBoxSelectSCL, ui.checkBoxWordWrap};
    QList<QWidget*> seen;
    // The chain also passes through widgets that are not of interest here and may go round more
    // than once. Keeping the first sighting of each wanted widget leaves the pure Tab order.
    for (QWidget* w : chain) {
        if (wanted.contains(w) && !seen.contains(w)) {
            seen.append(w);
        }
    }
    QCOMPARE(seen, wanted);
}

void TestForms::windowTitleAndIdentity()
{
    // Plants foreign values first, so the checks below pass only if building the window overwrites
    // them. That matters most for the domain, which is expected to be empty and would be empty
    // anyway had nobody set it.
    QCoreApplication::setApplicationName(QStringLiteral("something else"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("example.org"));
    // The window is given the library by reference, so the library is declared first and is
    // destroyed after the window. The other tests that build a window keep the same order.
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    // The bare form says just "Morvek", as formTexts() checks; the version is appended when the
    // window is built.
    QCOMPARE(window.windowTitle(), QStringLiteral("Morvek-2.1.1.0"));
    QCOMPARE(window.objectName(), QStringLiteral("MorvekClass"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Morvek"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("2.1.1.0"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Orvanta Corporation"));
    QCOMPARE(QCoreApplication::organizationDomain(), QString());
    // The window has Morvek's icon, drawn from its SVG.
    QVERIFY(!window.windowIcon().isNull());
    QVERIFY(!window.windowIcon().pixmap(32, 32).isNull());
    // The form's placeholder gave way to a time-stamped status line.
    QVERIFY(!window.info()->text().contains(QLatin1String("2009/04/06")));
    // Dots separate the first four digit groups, colons the last ones, and a line feed ends the
    // stamp. The pattern is anchored only at the start, so the status text on the following line
    // is left open.
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d{4}\\.\\d\\d\\.\\d\\d\\.\\d\\d:\\d\\d:\\d\\d\\n"))
            .match(window.info()->text())
            .hasMatch());
    QCOMPARE(window.currentFileName(), QStringLiteral("Morvek_result.txt"));
}

void TestForms::windowPinSelectorsAndDeviceSelector()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    const QStringList pins{"FD0", "FD1", "FD2", "FD3", "FD4", "FD5", "FD6", "FD7"};
    for (const char* name : {"comboBoxSelectSDA", "comboBoxSelectSCL"}) {
        auto* box = window.widget<QComboBox>(name);
        QStringList items;
        for (int i = 0; i < box->count(); ++i) {
            items.append(box->itemText(i));
        }
        // The whole list is compared in order because the selections below are checked by index: 0
        // stands for FD0 and 1 for FD1.
        QCOMPARE(items, pins);
    }
    // The two selectors offer the same pins but start on different ones, so SDA and SCL do not
    // share a pin at start.
    QCOMPARE(window.widget<QComboBox>("comboBoxSelectSDA")->currentIndex(), 0);
    QCOMPARE(window.widget<QComboBox>("comboBoxSelectSCL")->currentIndex(), 1);

    auto* toolBar = window.widget<QToolBar>("mainToolBar");
    // isAncestorOf() rather than a parent comparison, since the selector sits in a row widget
    // inside the tool bar, next to its label.
    QVERIFY(toolBar->isAncestorOf(window.devices()));
    QCOMPARE(window.devices()->minimumSize(), QSize(350, 0));
    auto* label = window.widget<QLabel>("labelDevices");
    QCOMPARE(label->text(), QStringLiteral("Devices"));
    // The layout is reached through the label's parent, the row widget. The cast gives null if the
    // row is not laid out horizontally.
    auto* row = qobject_cast<QHBoxLayout*>(label->parentWidget()->layout());
    QVERIFY(row != nullptr);
    QCOMPARE(row->spacing(), 2);
    QCOMPARE(row->contentsMargins(), QMargins(2, 2, 2, 2));
    QCOMPARE(row->itemAt(0)->widget(), label);
    QCOMPARE(row->itemAt(1)->widget(), window.devices());
}

void TestForms::windowLogViewIsPlainMonospaceAndEditable()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    LogView* log = window.log();
    QVERIFY(!log->isReadOnly());
    QVERIFY(log->isEnabled());
    // Looks like a disabled field while it stays editable.
    const QPalette p = log->palette();
    // Active and Inactive take over the Base colour of the Disabled group; for Disabled itself the
    // comparison holds trivially.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QCOMPARE(p.color(group, QPalette::Base), p.color(QPalette::Disabled, QPalette::Base));
    }

    // Whatever face the system picks, hex columns line up.
    const QFontMetrics metrics(log->font());
    // The width of '0' is the yardstick. The sample holds narrow characters such as the comma and
    // 'i' as well as the wide 'W', which a proportional font would give different widths.
    const int zero = metrics.horizontalAdvance(QLatin1Char('0'));
    QVERIFY(zero > 0);
    for (QChar c : QStringLiteral("1AFW ,;i")) {
        QCOMPARE(metrics.horizontalAdvance(c), zero);
    }
    QCOMPARE(log->font().families().value(0), QStringLiteral("ＭＳ ゴシック"));
    // The form's face comes first, and at least one more family has to follow it as a fallback for
    // systems that lack that face.
    QVERIFY(log->font().families().size() >= 2);

    // Pasted rich text arrives as plain text.
    auto* mime = new QMimeData;
    // The clipboard data carries both an HTML and a plain version, as a copy from a word processor
    // or browser would.
    mime->setHtml(QStringLiteral("<b>A0</b> <i>55</i>"));
    mime->setText(QStringLiteral("A0 55"));
    // The clipboard takes ownership of the data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);
    // The comparison below covers the whole content, so it also relies on the log being empty in a
    // new window.
    log->paste();
    // The view holds plain text only: no markup survives.
    QCOMPARE(log->toPlainText(), QStringLiteral("A0 55"));

    // Typing goes in like anywhere else.
    log->setCursorPosition(log->store().size());
    // The keys go in at the cursor, which was just moved behind the last character; elsewhere they
    // would land inside the pasted text.
    QTest::keyClicks(log, QStringLiteral(" ;"));
    QCOMPARE(log->toPlainText(), QStringLiteral("A0 55 ;"));
}

// A drag goes to the widget under the pointer if that one accepts drops, and otherwise to its
// parents. The viewport is a separate widget covering the text area, so both it and the view have
// to decline for a drop on the log to reach the window.
void TestForms::windowDropsAreLeftToTheWindow()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    QVERIFY(window.acceptDrops());
    QVERIFY(!window.log()->acceptDrops());
    QVERIFY(!window.log()->viewport()->acceptDrops());
}

void TestForms::windowGrowsOnlyTheLogView()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    window.show();
    // Sizes and positions are settled only once the window has been shown and laid out; measured
    // earlier, the starting values below would mean nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* column = window.widget<QWidget>("widget_2");
    const int columnWidth = column->width();
    const int logWidth = window.log()->width();
    const int startTop = window.startButton()->y();
    QVERIFY(columnWidth >= 113);

    window.resize(1200, 800);
    // The form is 782 pixels wide, so starting from that width a resize to 1200 adds 418; asking
    // for more than 300 leaves some slack. The check is retried because the new size may take
    // effect only after events have been handled.
    QTRY_VERIFY(window.log()->width() > logWidth + 300);
    QCOMPARE(column->width(), columnWidth);
    // Shows that the column does stretch in height, so the unchanged button position below is not
    // just the result of a column that stayed small.
    QVERIFY(column->height() > 400);
    // The spacer keeps the controls at the top.
    QCOMPARE(window.startButton()->y(), startTop);
}

void TestForms::resourcesAreEmbedded()
{
    // Has to come before the first ":/" path is opened. No window is built in this test, so it
    // registers the resources itself.
    morvek::registerResources();
    QFile firmware(QString::fromLatin1(morvek::FirmwareImagePath));
    QVERIFY(firmware.open(QIODevice::ReadOnly));
    // The size has to match exactly. The cast gives both sides the same type, which QCOMPARE
    // requires.
    QCOMPARE(firmware.size(), qint64(morvek::probe::FirmwareImageSize));

    QFile catalogue(QStringLiteral(":/Morvek/morvek_ja.qm"));
    QVERIFY(catalogue.open(QIODevice::ReadOnly));
    QVERIFY(catalogue.size() > 1000);

    QTranslator japanese;
    // load() shortens the name at its underscores until a file matches: nothing is called
    // morvek_ja_JP.qm, so it goes on to morvek_ja.qm, the catalogue opened above.
    QVERIFY(japanese.load(QStringLiteral("morvek_ja_JP"), QStringLiteral(":/Morvek")));
    QCOMPARE(japanese.translate("Morvek", "Start"), QStringLiteral("スタート"));
    // The same source text is looked up per context, so the window class and the form each need
    // their own entry.
    QCOMPARE(japanese.translate("MorvekClass", "Start"), QStringLiteral("スタート"));
    // Asked directly, a QTranslator returns an empty string for a text it has no entry for;
    // falling back to the source text is done by QCoreApplication::translate().
    QVERIFY(japanese.translate("Morvek", "OK.").isEmpty());

    // A locale without a catalogue finds nothing, so English stands.
    QTranslator german;
    QVERIFY(!german.load(QStringLiteral("morvek_de_DE"), QStringLiteral(":/Morvek")));
}

void TestForms::productDialogTexts()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    // The dialog already exists as a child once the window is built; no menu action has been
    // triggered yet.
    auto* dialog = window.findChild<FormProductInfo*>();
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->parent(), &window);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Product Information"));
    auto text = [dialog](const char* name) {
        return dialog->findChild<QLabel*>(QString::fromLatin1(name))->text();
    };
    QCOMPARE(text("labelProductName"), QStringLiteral("Orvanta Corporation Morvek"));
    QCOMPARE(text("labelProductVersion"), QStringLiteral("Version 2.1.1.0"));
    const QString copyright = text("labelProductCopyright");
    // Only the beginning and the company name are fixed, which leaves the wording between them
    // free to change.
    QVERIFY(copyright.startsWith(QLatin1String("Copyright")));
    QVERIFY(copyright.contains(QLatin1String("Orvanta Corporation")));
    // The written target is a mere marker. Which address opens is decided by the dialog, as
    // productDialogLinksOpenTheProgramsAddresses() shows.
    QCOMPARE(text("labelHomePage"), QStringLiteral("<a href=\"dummy\">Homepage</a>"));
    QCOMPARE(text("labelQtLicense"),
             QStringLiteral("This program uses <a href=\"https://www.qt.io/\">"
                            "Qt</a> under LGPL license."));
    QCOMPARE(dialog->findChild<QPushButton*>(QStringLiteral("pushButtonClose"))->text(),
             QStringLiteral("Close"));
    // These are the texts productDialogForm() finds in the untouched form. Every label is searched
    // for each of them, and a failure prints the placeholder that was left over.
    for (const char* placeholder : {"XXXXXXXXXX", "Version X.X.X.X", "ProductCopyright"}) {
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            QVERIFY2(!label->text().contains(QLatin1String(placeholder)), placeholder);
        }
    }
}

void TestForms::productDialogForm()
{
    QDialog dialog;
    Ui::Dialog ui;
    ui.setupUi(&dialog);
    QCOMPARE(dialog.objectName(), QStringLiteral("Dialog"));
    QCOMPARE(dialog.windowModality(), Qt::NonModal);
    QCOMPARE(dialog.size(), QSize(496, 343));
    QCOMPARE(dialog.sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(dialog.sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(dialog.layout(), ui.verticalLayout_3);
    // The order of this list is also the expected layout order: entry i is compared with layout
    // item i, and item 5 after the labels is the button row.
    const QList<QLabel*> labels{ui.labelProductName, ui.labelProductVersion,
                                ui.labelProductCopyright, ui.labelHomePage, ui.labelQtLicense};
    QCOMPARE(ui.verticalLayout_3->count(), 6);
    for (int i = 0; i < labels.size(); ++i) {
        QCOMPARE(ui.verticalLayout_3->itemAt(i)->widget(), labels[i]);
        // Links are the dialog's business, not the label's.
        QVERIFY(!labels[i]->openExternalLinks());
    }
    // mid(0, 4) stops before labelQtLicense, so the fixed size policy is asserted for the four
    // labels above it and not for that one.
    for (QLabel* label : labels.mid(0, 4)) {
        QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(label->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }
    QCOMPARE(ui.verticalLayout_3->itemAt(5)->layout(), ui.horizontalLayout);
    // The expanding spacer comes first in the row and so pushes the Close button to the far end.
    QCOMPARE(ui.horizontalLayout->itemAt(0)->spacerItem(), ui.horizontalSpacer);
    QCOMPARE(ui.horizontalSpacer->sizeHint(), QSize(40, 20));
    QCOMPARE(ui.horizontalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui.horizontalSpacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(ui.horizontalLayout->itemAt(1)->widget(), ui.pushButtonClose);
    QCOMPARE(ui.labelProductName->text(), QStringLiteral("XXXXXXXXXX"));
    QCOMPARE(ui.labelProductVersion->text(), QStringLiteral("Version X.X.X.X"));
    QCOMPARE(ui.labelProductCopyright->text(), QStringLiteral("ProductCopyright"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Product Information"));
}

// Each link is tried with the target written in the label and with an unrelated one. The expected
// address is the same in both rows, which shows that the target passed by the label has no
// influence.
void TestForms::productDialogLinksOpenTheProgramsAddresses_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QUrl>("opened");

    QTest::newRow("homepage, written target")
        << "labelHomePage"
        << "dummy" << QUrl(QString::fromLatin1(MorvekHomePageUrl));
    QTest::newRow("homepage, any target")
        << "labelHomePage"
        << "https://elsewhere.example/" << QUrl(QString::fromLatin1(MorvekHomePageUrl));
    QTest::newRow("Qt, written target")
        << "labelQtLicense"
        << "https://www.qt.io/" << QUrl(QString::fromLatin1(QtProjectUrl));
    QTest::newRow("Qt, any target") << "labelQtLicense"
                                    << "dummy" << QUrl(QString::fromLatin1(QtProjectUrl));
}

void TestForms::productDialogLinksOpenTheProgramsAddresses()
{
    QFETCH(QString, label);
    QFETCH(QString, target);
    QFETCH(QUrl, opened);

    UrlRecorder recorder;
    // Handlers are registered per scheme. Hooking http as well means that a link of that kind
    // would be recorded too, and not handed to a real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    FormProductInfo dialog;
    // Emits the label's signal directly, so the dialog's reaction is tested without showing it or
    // aiming a mouse click.
    emit dialog.findChild<QLabel*>(label)->linkActivated(target);
    // A failing QCOMPARE leaves the function at once, so the handlers are taken out before the
    // first check.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    QCOMPARE(recorder.opened, QList<QUrl>{opened});
    QVERIFY(opened.isValid());
    QCOMPARE(opened.scheme(), QStringLiteral("https"));
}

void TestForms::productDialogLinkClickedWithTheMouse()
{
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    FormProductInfo dialog;
    dialog.show();
    // The label gets its final geometry only when the dialog is laid out and shown, and the click
    // position is computed from it.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("labelHomePage"));
    // The label holds nothing but the link.
    const QPoint onLink(label->contentsRect().left() + 4, label->height() / 2);
    QTest::mouseMove(label, onLink);
    QTest::mouseClick(label, Qt::LeftButton, {}, onLink);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(recorder.opened, QList<QUrl>{QUrl(QString::fromLatin1(MorvekHomePageUrl))});
}

void TestForms::productDialogIsModelessChildOfTheWindow()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    window.show();
    auto* dialog = window.findChild<FormProductInfo*>();
    QVERIFY(!dialog->isVisible());
    // trigger() returns while the dialog is still open, which a modal exec() would not allow; the
    // checks that follow depend on that.
    window.widget<QAction>("actionProduct_Info")->trigger();
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());
    // Although it has a parent, the dialog is a top-level window of its own and not embedded in
    // the main window.
    QVERIFY(dialog->isWindow());
    QVERIFY(window.isEnabled());
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("pushButtonClose")),
                      Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
    // Accepted tells the button apart from a plain window close, which would leave Rejected.
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    // Shown again, it shows the same content.
    window.widget<QAction>("actionProduct_Info")->trigger();
    // The same pointer is used after closing, so the dialog has to be hidden and not deleted when
    // it closes.
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("labelProductVersion"))->text(),
             QStringLiteral("Version 2.1.1.0"));
}

void TestForms::aboutQtShowsTheToolkitsBox()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    window.show();
    // The lambda writes to this by reference. It stays valid because trigger() returns only after
    // the box has been closed.
    QString shownTitle;
    // The box is modal; close it from inside its own event loop.
    QTimer::singleShot(100, &window, [&shownTitle] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            // The title is read before close(), since the box may no longer be there afterwards.
            shownTitle = box->windowTitle();
            box->close();
        }
    });
    // Blocks until the box is closed, which is why the timer has to be started beforehand.
    window.widget<QAction>("actionAbout_Qt")->trigger();
    QCOMPARE(shownTitle, QStringLiteral("About Qt"));
}

// Supplies main() with a QApplication, which widgets require. The moc output is included after it
// because the Q_OBJECT classes are defined in a source file and not in a header.
QTEST_MAIN(TestForms)
#include "tst_forms.moc"
