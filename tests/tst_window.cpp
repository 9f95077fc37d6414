// The window as it starts: its controls, the image check, the port list and closing.
#include <QAccessible>
#include <QApplication>
#include <QTest>

#include "fakeasker.h"
#include "form1.h"
#include "ui_form1.h"
#include "image.h"
#include "ptypair.h"
#include "runtexts.h"
#include "ui_form1.h"

namespace {

// The image is looked for beside the test executable, and the trailing slash lets callers append a
// bare file name.
QString folder() { return QCoreApplication::applicationDirPath() + "/"; }

// The three spellings of the suffix are matched separately, so a leftover image of any of these
// cases is removed before a test can find it.
void removeImages() {
    for (const QString& name : QDir(folder()).entryList({"*.rad", "*.RAD", "*.Rad"}, QDir::Files))
        QFile::remove(folder() + name);
}

// The log a window shows at start when an image is present; its last line records the default
// port, COM1.
const QStringList InitialLog = {"* Please attach a straight thought serial cable to the ZIDARI.",
                                "* Select the serial port on the drop down list below.",
                                "* Press \"Start Programming\" to begin the update.", "",
                                "Changed serial port to: COM1"};

// A readable placeholder takes the place of a null interface, so a failed comparison reports text
// instead of dereferencing null.
QString accessible(QObject* object, QAccessible::Text text = QAccessible::Name) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(text) : QStringLiteral("(no interface)");
}

} // namespace

// Each test builds its own window through open(); init() first deletes every image, so a test that
// wants one writes it before opening.
class TestWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm1> open(FakeAsker** asker = nullptr) {
        // The window takes ownership of the fake asker, so the raw pointer handed back stays valid
        // only while the returned window lives.
        auto window = std::make_unique<TForm1>();
        auto fake = std::make_unique<FakeAsker>();
        if (asker) *asker = fake.get();
        // The asker is installed before show(), so any question the window asks once shown goes to
        // the fake.
        window->setAsker(std::move(fake));
        window->show();
        return window;
    }

    // An empty log still yields one element, an empty string, because split() keeps empty parts.
    static QStringList log(const TForm1& window) {
        return window.Controls().Memo3->toPlainText().split('\n');
    }

private slots:
    // Without this, the window closed in closingWithoutARunAsksNothing would be the last one, and
    // the application would quit.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    // Runs before every test function, so a test sees an image only if it writes one itself.
    void init() { removeImages(); }
    void cleanupTestCase() { removeImages(); }

    void theWindowHasItsDesign() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        auto window = open();
        QCOMPARE(window->objectName(), QString("Form1"));
        QCOMPARE(window->windowTitle(), QString("REVURO REZ Azadadiza"));
        QCOMPARE(window->size(), QSize(538, 218));
        // Equal minimum and maximum sizes mean the window cannot be resized.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QVERIFY(!(window->windowFlags() &
                  (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(window->font().pixelSize(), 11);
    }

    void everyControlStandsInItsPlace_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<QSize>("size"); // empty where the control sizes itself to its text
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bold");
        QTest::newRow("Memo3") << "Memo3" << QPoint(8, 8) << QSize(337, 165) << "" << false;
        QTest::newRow("Button1") << "Button1" << QPoint(8, 184) << QSize(145, 25)
                                 << "Start Programming" << false;
        QTest::newRow("Label4") << "Label4" << QPoint(164, 189) << QSize() << "COM" << true;
        QTest::newRow("ComboBox1")
            << "ComboBox1" << QPoint(200, 184) << QSize(65, 21) << "1" << false;
        QTest::newRow("Label3") << "Label3" << QPoint(271, 188) << QSize(34, 13) << "0%" << true;
        QTest::newRow("ProgressBar1")
            << "ProgressBar1" << QPoint(312, 184) << QSize(217, 22) << "" << false;
        QTest::newRow("Bevel1") << "Bevel1" << QPoint(352, 8) << QSize(177, 169) << "" << false;
        QTest::newRow("Label5") << "Label5" << QPoint(360, 11) << QSize(161, 13) << "Idle" << true;
        QTest::newRow("hhALed1") << "hhALed1" << QPoint(357, 29) << QSize(16, 22) << "" << false;
        QTest::newRow("Label1") << "Label1" << QPoint(378, 34) << QSize()
                                << "System Firmware Flashed" << true;
        QTest::newRow("CheckBox1")
            << "CheckBox1" << QPoint(371, 64) << QSize(137, 17) << "Send [FLASH] command" << false;
        QTest::newRow("Label7") << "Label7" << QPoint(392, 114) << QSize() << "Consumer Version 1.4"
                                << false;
        QTest::newRow("Label10") << "Label10" << QPoint(376, 133) << QSize(133, 13) << "" << true;
        QTest::newRow("Label6") << "Label6" << QPoint(362, 160) << QSize() << "Timeout:" << false;
        QTest::newRow("ProgressBar2")
            << "ProgressBar2" << QPoint(416, 163) << QSize(97, 9) << "" << false;
    }
    // Each row opens a fresh window with an image present and checks one named control.
    void everyControlStandsInItsPlace() {
        QFETCH(QString, name);
        QFETCH(QPoint, position);
        QFETCH(QSize, size);
        QFETCH(QString, text);
        QFETCH(bool, bold);
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        auto window = open();
        auto* control = window->findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->pos(), position);
        // An invalid size is one built with QSize(), as for Label4, and skips the size check.
        if (size.isValid()) QCOMPARE(control->size(), size);
        QCOMPARE(control->font().bold(), bold);
        if (!text.isEmpty()) {
            // A combo box has no "text" property, so its shown value is read from "currentText";
            // for ComboBox1 that is "1", the first item.
            const QVariant shown = control->property("text").isValid()
                                       ? control->property("text")
                                       : control->property("currentText");
            QCOMPARE(shown.toString(), text);
        }
    }

    void withTheImageTheUpdateIsReady() {
        WriteFile(folder() + "duzizu.RAD", MakeImage(1024)); // copied from a Windows share
        auto window = open();
        const Ui::TForm1& ui = window->Controls();
        QCOMPARE(log(*window), InitialLog);
        QVERIFY(ui.Button1->isEnabled() && ui.ComboBox1->isEnabled() && ui.Label4->isEnabled());
        QVERIFY(ui.CheckBox1->isChecked());
        // The ports are COM1 to COM8, listed by number alone, so index 7 holds "8".
        QCOMPARE(ui.ComboBox1->count(), 8);
        QCOMPARE(ui.ComboBox1->itemText(7), QString("8"));
        QVERIFY(window->State().ProgramFolder.endsWith('/'));
    }

    // No image is written here, and init() removed any left over, so the window finds none.
    void withoutTheImageTheUpdateIsDisabled() {
        auto window = open();
        const Ui::TForm1& ui = window->Controls();
        QCOMPARE(log(*window), QStringList({"[ERROR] Unable to find DUZIZU.RAD file",
                                            "[ERROR] Update disabled"}));
        QVERIFY(!ui.Button1->isEnabled() && !ui.ComboBox1->isEnabled() && !ui.Label4->isEnabled());
        QVERIFY(!ui.hhALed1->Value());
        QCOMPARE(ui.Label5->text(), QString("Idle"));
    }

    void pickingAPortTakesEffectAtTheNextOpening() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        // The variable maps COM5 to a device path that does not exist; the tooltip of item 4,
        // which is COM5, says so.
        qputenv("ZIDARI_COM5", "/dev/ttyZIDARI5");
        auto window = open();
        QComboBox* list = window->Controls().ComboBox1;
        QCOMPARE(list->itemData(4, Qt::ToolTipRole).toString(),
                 QString("/dev/ttyZIDARI5 — no such device"));
        list->setFocus();
        // From COM1 at index 0, four presses of Down reach index 4, which is "5"; the log and the
        // port's number follow the pick.
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentText(), QString("5"));
        QCOMPARE(log(*window).last(), QString("Changed serial port to: COM5"));
        QCOMPARE(window->ApdComPort1().ComNumber(), 5);
        qunsetenv("ZIDARI_COM5");
    }

    // No run was started, so closing must not ask the user anything, and the window still records
    // an abort request.
    void closingWithoutARunAsksNothing() {
        FakeAsker* asker = nullptr;
        auto window = open(&asker);
        // close() returns true only when the window accepted the close.
        QVERIFY(window->close());
        QCOMPARE(asker->questions, 0);
        QVERIFY(window->State().AbortRequested);
    }

    void theLampShowsSilverThenLime() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        auto window = open();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The lamp is 16 by 22 at (357, 29); adding half of each gives its centre, (365, 40).
        const QPoint lamp(357 + 8, 29 + 11);
        QCOMPARE(window->grab().toImage().pixelColor(lamp), QColor(192, 192, 192));
        // The lamp's top-left pixel is the white frame around the coloured face.
        QCOMPARE(window->grab().toImage().pixelColor(357, 29), QColor(Qt::white)); // the frame
        window->Controls().hhALed1->setValue(true);
        QCOMPARE(window->grab().toImage().pixelColor(lamp), QColor(0, 255, 0));
    }

    // A screen reader can tell what each part of the window is, and what the lamp and the
    // status say now.
    void everyPartHasANameAndSaysWhatItShows() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        auto window = open();
        const Ui::TForm1& ui = window->Controls();
        QCOMPARE(accessible(ui.Memo3), QString("Log"));
        QCOMPARE(accessible(ui.Label5), QString("Status: Idle"));
        QCOMPARE(accessible(ui.ProgressBar1), QString("Image progress"));
        QCOMPARE(accessible(ui.ProgressBar2), QString("Reply timeout countdown"));
        // On Linux a list is named by its label ("COM"), not by a name of its own.
        const auto labels = QAccessible::queryAccessibleInterface(ui.ComboBox1)
                                ->relations(QAccessible::Label);
        // Exactly one label is related to the list, and it must be Label4.
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->object(), ui.Label4);
        QCOMPARE(accessible(ui.Button1), QString("Start Programming"));

        QAccessibleInterface* lamp = QAccessible::queryAccessibleInterface(ui.hhALed1);
        QVERIFY(lamp);
        QCOMPARE(lamp->role(), QAccessible::Indicator);
        QCOMPARE(lamp->text(QAccessible::Name), QString("System Firmware Flashed"));
        QCOMPARE(lamp->text(QAccessible::Value), QString("not lit"));
        // The lamp reports itself as checkable, with checked following its lit state.
        QVERIFY(lamp->state().checkable && !lamp->state().checked);

        // What a change tells a screen reader is what it then reads. (The offscreen platform
        // has no accessibility bridge, so the events themselves reach no one here.)
        ui.hhALed1->setValue(true);
        QCOMPARE(lamp->text(QAccessible::Value), QString("lit"));
        QVERIFY(lamp->state().checked);
        // A run that ends at once (an empty image) shows its status in the name.
        WriteFile(folder() + "DUZIZU.rad", {});
        // The image was rewritten empty, so the click starts a run that fails at once, and the
        // status name reads the failed text.
        QTest::mouseClick(ui.Button1, Qt::LeftButton);
        QCOMPARE(accessible(ui.Label5), QString("Status: ") + RunText::FailedStatus);
    }

    // Both keys must press the focused button.
    void theKeyboardAloneRunsAnUpdate_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Enter") << int(Qt::Key_Return);
    }
    void theKeyboardAloneRunsAnUpdate() {
        QFETCH(int, key);
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        auto window = open();
        const Ui::TForm1& ui = window->Controls();
        // The window is made active so that key presses reach its focused widget.
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QCOMPARE(QApplication::focusWidget(), ui.Button1);
        // Tab walks the controls along the bottom row, then the status area, and round.
        for (QWidget* next : {static_cast<QWidget*>(ui.ComboBox1),
                              static_cast<QWidget*>(ui.CheckBox1),
                              static_cast<QWidget*>(ui.Button1)}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // An image the run refuses at once shows that the key started a run.
        WriteFile(folder() + "DUZIZU.rad", {});
        // The image is empty, so a run started by the key ends at once and logs
        // RunText::NothingSent.
        QTest::keyClick(ui.Button1, Qt::Key(key));
        QCOMPARE(log(*window).last(), QString(RunText::NothingSent));
    }

    // Item 3 is COM4; its variable is cleared first so that the tooltip starts out without the
    // adapter.
    void theToolTipsFollowTheDevicesWhenTheListOpens() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        qunsetenv("ZIDARI_COM4");
        auto window = open();
        QComboBox* list = window->Controls().ComboBox1;
        // The tooltip as set when the window opened, before the adapter exists.
        const QString before = list->itemData(3, Qt::ToolTipRole).toString();
        // An adapter plugged in after start-up.
        PtyPair adapter;
        qputenv("ZIDARI_COM4", adapter.slavePath().toLocal8Bit());
        // Setting the variable alone does not change the tooltip; it is refreshed only when the
        // list opens.
        QCOMPARE(list->itemData(3, Qt::ToolTipRole).toString(), before);
        list->showPopup();
        // The pseudo-terminal's path is a real device, so the tooltip shows the path with no "no
        // such device" note.
        QCOMPARE(list->itemData(3, Qt::ToolTipRole).toString(), adapter.slavePath());
        list->hidePopup();
        qunsetenv("ZIDARI_COM4");
    }
};

// QTEST_MAIN makes the QApplication that the widgets need and runs every private slot as a test.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
