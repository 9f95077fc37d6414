// The window as it starts: its controls, the image check, the port list and closing.
#include <QAccessible>
#include <QApplication>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QTest>

#include <optional>

#include <sys/stat.h>

#include "design.h"
#include "form1.h"
#include "image.h"
#include "ptypair.h"
#include "runtexts.h"
#include "testenv.h"
#include "ui_form1.h"
#include "windowfixture.h"

namespace {

// Images are looked for beside the test binary; the trailing slash lets a file name be appended
// directly, as in folder() + "DUZIZU.rad".
QString folder() { return QCoreApplication::applicationDirPath() + "/"; }

// Runs before each test and after the last, so an image one test writes never makes the next
// test's window ready.
void removeImages() {
    // The filter is QDir::Files, which leaves out directories and FIFOs. The pipe-or-directory
    // test therefore has to remove its own entry.
    for (const QString& name : QDir(folder()).entryList({"*.rad", "*.RAD", "*.Rad"}, QDir::Files))
        QFile::remove(folder() + name);
}

// The log of a window that found its image: three instructions, a blank line, then the port change
// to COM1, which is the list's starting entry.
const QStringList InitialLog = {"* Please attach a straight thought serial cable to the ZIDARI.",
                                "* Select the serial port on the drop down list below.",
                                "* Press \"Start Programming\" to begin the update.", "",
                                "Changed serial port to: COM1"};

// Returns a marker text when the object has no accessible interface, so a comparison fails with a
// readable value instead of dereferencing null.
QString accessible(QObject* object, QAccessible::Text text = QAccessible::Name) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(text) : QStringLiteral("(no interface)");
}

} // namespace

// Each slot builds its own WindowFixture, so no window outlives its test, and init() has already
// cleared any image left by the previous test.
class TestWindow : public QObject {
    Q_OBJECT

    static QStringList log(const TForm1& window) {
        // Splitting on '\n' keeps empty lines as empty entries, which is why InitialLog holds ""
        // for the blank line.
        return window.Controls().Memo3->toPlainText().split('\n');
    }

private slots:
    // Closing a window in one test must not quit the application before the remaining slots run.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { removeImages(); }
    void cleanupTestCase() { removeImages(); }

    void theWindowIsAFixedDialog() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        QCOMPARE(window->objectName(), QString("Form1"));
        QCOMPARE(window->windowTitle(), QString("REVURO REZ Azadadiza"));
        QCOMPARE(window->size(), DesignedGeometry("Form1").size());
        // A minimum size equal to the maximum size means the user cannot resize the window.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QVERIFY(!(window->windowFlags() &
                  (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        // A QFont sized in points reports a pixelSize of -1, so this also checks that the size is
        // set in pixels.
        QCOMPARE(window->font().pixelSize(), 11);
    }

    // With the fonts this machine has, every text shows whole, and no control hides another
    // (the status frame holds the status area's controls).
    void everyControlShowsWhole() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        // Only direct children whose names start with these prefixes are checked. The count of 15
        // catches a control that is added or lost without notice.
        const QList<QWidget*> controls = window->findChildren<QWidget*>(
            QRegularExpression("^(Memo|Button|Label|ComboBox|ProgressBar|Bevel|hhALed|CheckBox)"),
            Qt::FindDirectChildrenOnly);
        QCOMPARE(controls.size(), 15);
        QWidget* frame = window->Controls().Bevel1;
        for (QWidget* control : controls) {
            const QString name = control->objectName();
            QVERIFY2(window->rect().contains(control->geometry()), qPrintable(name));
            if (qobject_cast<QLabel*>(control) || qobject_cast<QPushButton*>(control))
                QVERIFY2(control->sizeHint().width() <= control->width(), qPrintable(name));
            if (auto* box = qobject_cast<QCheckBox*>(control)) {
                // Its size hint adds a margin for the focus frame; the caption's own room counts.
                QStyleOptionButton option;
                option.initFrom(box);
                option.text = box->text();
                const QRect room =
                    box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
                // The caption's tight width must fit inside the contents rectangle the style gives
                // the check box.
                QVERIFY2(box->fontMetrics().tightBoundingRect(box->text()).width() <= room.width(),
                         qPrintable(name));
            }
            // The frame encloses other controls by design, so it is never tested for overlap,
            // neither as the subject nor as the other control.
            if (control == frame) continue;
            for (QWidget* other : controls)
                QVERIFY2(other == control || other == frame ||
                             !control->geometry().intersects(other->geometry()),
                         qPrintable(name + " over " + other->objectName()));
            // Right of the log and above the bottom row lies the status area, in its frame.
            QCOMPARE(frame->geometry().contains(control->geometry()),
                     control->x() >= frame->x() && control->y() < frame->geometry().bottom());
        }
    }

    void withTheImageTheUpdateIsReady() {
        // A lower-case name with an upper-case extension still counts as the image.
        WriteFile(folder() + "duzizu.RAD", MakeImage(1024)); // copied from a Windows share
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        const Ui::TForm1& ui = window->Controls();
        QCOMPARE(log(*window), InitialLog);
        QVERIFY(ui.Button1->isEnabled() && ui.ComboBox1->isEnabled() && ui.Label4->isEnabled());
        QVERIFY(ui.CheckBox1->isChecked());
        // Eight entries numbered 1 to 8, so the last one, index 7, reads "8".
        QCOMPARE(ui.ComboBox1->count(), 8);
        QCOMPARE(ui.ComboBox1->itemText(7), QString("8"));
        QVERIFY(window->ProgramFolder().endsWith('/'));
    }

    void withoutTheImageTheUpdateIsDisabled() {
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        const Ui::TForm1& ui = window->Controls();
        // Without an image the log holds only these two errors, and the port, its label and the
        // button are disabled.
        QCOMPARE(log(*window), QStringList({"[ERROR] Unable to find DUZIZU.RAD file",
                                            "[ERROR] Update disabled"}));
        QVERIFY(!ui.Button1->isEnabled() && !ui.ComboBox1->isEnabled() && !ui.Label4->isEnabled());
        QVERIFY(!ui.hhALed1->Value());
        QCOMPARE(ui.Label5->text(), QString("Idle"));
    }

    void pickingAPortTakesEffectAtTheNextOpening() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        const EnvGuard com5("ZIDARI_COM5", QByteArray("/dev/ttyZIDARI5"));
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        QComboBox* list = window->Controls().ComboBox1;
        // Row 4 is COM5. Its variable names a path with no device behind it, so the tip adds why
        // the port cannot be used.
        QCOMPARE(list->itemData(4, Qt::ToolTipRole).toString(),
                 QString("/dev/ttyZIDARI5 — no such device"));
        list->setFocus();
        // Four Down presses move from index 0 ("1") to index 4 ("5"). The final change is the one
        // logged last.
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentText(), QString("5"));
        QCOMPARE(log(*window).last(), QString("Changed serial port to: COM5"));
        // The chosen number reaches the port object straight away, ready for its next opening.
        QCOMPARE(window->ApdComPort1().ComNumber(), 5);
    }

    void closingWithoutARunAsksNothing() {
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        FakeAsker* asker = &fixture.asker();
        // With no run in progress, close() succeeds without asking the user anything, yet it still
        // sets the abort flag.
        QVERIFY(window->close());
        QCOMPARE(asker->questions, 0);
        QVERIFY(window->State().AbortRequested);
    }

    void theLampShowsSilverThenLime() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        // grab() only draws what has been shown, so the test waits until the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QRect led = window->Controls().hhALed1->geometry();
        const QPoint lamp = led.center();
        // An unlit lamp is silver at its centre, while its top-left corner is the white of its
        // frame.
        QCOMPARE(window->grab().toImage().pixelColor(lamp), QColor(192, 192, 192));
        QCOMPARE(window->grab().toImage().pixelColor(led.topLeft()), QColor(Qt::white)); // frame
        window->Controls().hhALed1->setValue(true);
        // Setting the value repaints the lamp, and the next grab shows pure green at the centre.
        QCOMPARE(window->grab().toImage().pixelColor(lamp), QColor(0, 255, 0));
    }

    // A screen reader can tell what each part of the window is, and what the lamp and the
    // status say now.
    void everyPartHasANameAndSaysWhatItShows() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        const Ui::TForm1& ui = window->Controls();
        QCOMPARE(accessible(ui.Memo3), QString("Log"));
        QCOMPARE(accessible(ui.Label5), QString("Status: Idle"));
        QCOMPARE(accessible(ui.ProgressBar1), QString("Image progress"));
        QCOMPARE(accessible(ui.ProgressBar2), QString("Reply timeout countdown"));
        // On Linux a list is named by its label ("COM"), not by a name of its own.
        const auto labels =
            QAccessible::queryAccessibleInterface(ui.ComboBox1)->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        // Exactly one label relation, and it points to Label4.
        QCOMPARE(labels.first().first->object(), ui.Label4);
        QCOMPARE(accessible(ui.Button1), QString("Start Programming"));

        QAccessibleInterface* lamp = QAccessible::queryAccessibleInterface(ui.hhALed1);
        QVERIFY(lamp);
        QCOMPARE(lamp->role(), QAccessible::Indicator);
        QCOMPARE(lamp->text(QAccessible::Name), QString("System Firmware Flashed"));
        QCOMPARE(lamp->text(QAccessible::Value), QString("not lit"));
        // The lamp reports itself as checkable, and "checked" follows its lit value.
        QVERIFY(lamp->state().checkable && !lamp->state().checked);

        // What a change tells a screen reader is what it then reads. (The offscreen platform
        // has no accessibility bridge, so the events themselves reach no one here.)
        ui.hhALed1->setValue(true);
        QCOMPARE(lamp->text(QAccessible::Value), QString("lit"));
        QVERIFY(lamp->state().checked);
        // A run that ends at once (an empty image) shows its status in the name.
        WriteFile(folder() + "DUZIZU.rad", {});
        QTest::mouseClick(ui.Button1, Qt::LeftButton);
        QCOMPARE(accessible(ui.Label5), QString("Status: ") + RunText::FailedStatus);
    }

    void theKeyboardAloneRunsAnUpdate_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Enter") << int(Qt::Key_Return);
    }
    void theKeyboardAloneRunsAnUpdate() {
        QFETCH(int, key);
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        const Ui::TForm1& ui = window->Controls();
        // The window must be active before focus and Tab keys reach it. Focus starts on the
        // button.
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(QApplication::focusWidget(), ui.Button1);
        // Tab walks the controls along the bottom row, then the status area, and round.
        for (QWidget* next :
             {static_cast<QWidget*>(ui.ComboBox1), static_cast<QWidget*>(ui.CheckBox1),
              static_cast<QWidget*>(ui.Button1)}) {
            // Starting from Button1, Tab reaches ComboBox1, then CheckBox1, then wraps back to
            // Button1.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // An image the run refuses at once shows that the key started a run.
        WriteFile(folder() + "DUZIZU.rad", {});
        // The key column is stored as an int and converted back to Qt::Key. Either key activates
        // the focused button.
        QTest::keyClick(ui.Button1, Qt::Key(key));
        // The empty image makes the run stop before sending anything, and that is the last line
        // logged.
        QCOMPARE(log(*window).last(), QString(RunText::NothingSent));
    }

    void theToolTipsFollowTheDevicesWhenTheListOpens() {
        WriteFile(folder() + "DUZIZU.rad", MakeImage(1024));
        // Holding the guard in std::optional lets emplace destroy the first guard before building
        // the second.
        std::optional<EnvGuard> com4;
        // An empty value to begin with, so COM4's first tip describes no adapter.
        com4.emplace("ZIDARI_COM4", QByteArray());
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        QComboBox* list = window->Controls().ComboBox1;
        const QString before = list->itemData(3, Qt::ToolTipRole).toString();
        // An adapter plugged in after start-up.
        PtyPair adapter;
        com4.emplace("ZIDARI_COM4", adapter.slavePath());
        // Changing the environment alone leaves the tip unchanged until it is worked out again.
        QCOMPARE(list->itemData(3, Qt::ToolTipRole).toString(), before);
        list->showPopup();
        // Opening the list recomputes every tip. COM4 (row 3) now names the pty's slave path with
        // no trouble suffix.
        QCOMPARE(list->itemData(3, Qt::ToolTipRole).toString(), adapter.slavePath());
        list->hidePopup();
    }

    // At each press, too, the entries' tool tips name the devices the opening will use.
    void aPressWorksOutTheToolTipsAgain() {
        WriteFile(folder() + "DUZIZU.rad", {}); // refused at once: the press is all there is
        std::optional<EnvGuard> com2;
        com2.emplace("ZIDARI_COM2", QByteArray("/dev/before"));
        WindowFixture fixture({});
        QComboBox* list = fixture.ui().ComboBox1;
        // Row 1 is COM2, which points at a path with no device.
        QCOMPARE(list->itemData(1, Qt::ToolTipRole).toString(),
                 QString("/dev/before — no such device"));
        PtyPair adapter;
        com2.emplace("ZIDARI_COM2", adapter.slavePath());
        fixture.press();
        // The press recomputed the tip, so it now names the adapter plugged in after start-up.
        QCOMPARE(list->itemData(1, Qt::ToolTipRole).toString(), adapter.slavePath());
    }

    // Two identical adapters on a line of fixtures are told apart by their serial numbers.
    void theToolTipNamesTheAdapter_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<QString>("tip");
        // A tip reads "path (description, serial number S)". When the trouble text is not empty it
        // adds " — trouble", as the "in use" row shows. With no description and no serial, only
        // the path remains.
        QTest::newRow("an adapter the system knows")
            << "FT232R USB UART"
            << "A50285BI"
            << ""
            << "/dev/ttyUSB0 (FT232R USB UART, serial number A50285BI)";
        QTest::newRow("its twin") << "FT232R USB UART"
                                  << "A50285BJ"
                                  << ""
                                  << "/dev/ttyUSB0 (FT232R USB UART, serial number A50285BJ)";
        QTest::newRow("in use") << "FT232R USB UART"
                                << "A50285BI"
                                << "in use by another program"
                                << "/dev/ttyUSB0 (FT232R USB UART, serial number A50285BI) — in "
                                   "use by another program";
        QTest::newRow("a device the system knows nothing of") << ""
                                                              << ""
                                                              << ""
                                                              << "/dev/ttyUSB0";
    }
    void theToolTipNamesTheAdapter() {
        QFETCH(QString, description);
        QFETCH(QString, serial);
        QFETCH(QString, trouble);
        QFETCH(QString, tip);
        // The vendor field is "FTDI" in every row, yet it never shows in the expected tips.
        const SerialPortInfo port{"/dev/ttyUSB0", description, "FTDI", serial, {}};
        QCOMPARE(TForm1::PortTip(port, trouble), tip);
    }

    void aPipeOrDirectoryNamedLikeTheImageIsNoImage_data() {
        QTest::addColumn<bool>("pipe");
        QTest::newRow("named pipe") << true;
        QTest::newRow("directory") << false;
    }
    void aPipeOrDirectoryNamedLikeTheImageIsNoImage() {
        QFETCH(bool, pipe);
        const QString path = folder() + "DUZIZU.rad";
        // A FIFO created with mkfifo (mode 0600) or a directory takes the image's name without
        // being a regular file.
        QVERIFY(pipe ? ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0
                     : QDir().mkdir(path));
        WindowFixture fixture({});
        TForm1* window = &fixture.window();
        // Either one is reported just as a missing image is.
        QCOMPARE(log(*window), QStringList({"[ERROR] Unable to find DUZIZU.RAD file",
                                            "[ERROR] Update disabled"}));
        QVERIFY(!window->Controls().Button1->isEnabled());
        // Each call does nothing to the other kind of entry, so running both removes whichever
        // exists. removeImages would miss both, because it lists only files.
        QFile::remove(path);
        QDir().rmdir(path);
    }
};

ZIDARI_TEST_MAIN_WITH(QApplication, TestWindow)
#include "tst_window.moc"
