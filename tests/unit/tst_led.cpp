// The LED lamp: its twelve masks, the recolouring, and the lit, unlit and blinking states with
// a real timer.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "aled.h"
#include "aled_p.h"

namespace {

// Opaque ARGB colours with alpha 0xFF in the top byte, so count matches them only against fully
// opaque pixels.
constexpr QRgb White = 0xFFFFFFFF, Grey = 0xFF808080, Silver = 0xFFC0C0C0, Lime = 0xFF00FF00;

int count(const QImage& image, QRgb colour);
int count(const QPixmap& pixmap, QRgb colour) { return count(pixmap.toImage(), colour); }

// Counts pixels whose ARGB value equals colour exactly; a pixel that differs in any channel, alpha
// included, is not counted.
int count(const QImage& image, QRgb colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour;
    return n;
}

// True on the one-pixel outer ring where the frame lies: 60 pixels on a 16×16 mask, that is 16 +
// 16 + 14 + 14.
bool onRing(const QImage& image, int x, int y) {
    return x == 0 || y == 0 || x == image.width() - 1 || y == image.height() - 1;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    // Returns false so every event still reaches the widget: counting never changes what it does.
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

// A fresh lamp for each test, made in init and deleted in cleanup, inside one window that lives as
// long as the test object.
class TestLed : public QObject {
    Q_OBJECT

    QWidget window;
    ThhALed* led = nullptr;

private slots:
    void init() {
        led = new ThhALed(&window);
        led->setObjectName("lamp");
        // This counter lives only for init; tests that count paints make their own once the first
        // paint has come.
        PaintCounter first(led);
        led->show();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The tests that count paints start after the lamp's first one.
        QTRY_VERIFY(first.paints > 0);
    }
    void cleanup() { delete led; }

    // One row per style number, 0 to 5: the mask size, lime pixels in the framed mask, silver
    // pixels in the unframed mask, and how many of those silver pixels are surround that the
    // border colour replaces when unframed.
    void styles_data() {
        QTest::addColumn<int>("style");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("lime");
        QTest::addColumn<int>("silverUnframed");
        QTest::addColumn<int>("surround");
        // For LEDSmall, 100 of the 112 unframed silver pixels are surround and the other 12 lie
        // inside the ring and stay silver.
        QTest::newRow("LEDSmall") << 0 << QSize(16, 16) << 48 << 112 << 100;
        QTest::newRow("LEDLarge") << 1 << QSize(22, 22) << 153 << 182 << 168;
        QTest::newRow("LEDSqSmall") << 2 << QSize(16, 16) << 58 << 82 << 60;
        QTest::newRow("LEDSqLarge") << 3 << QSize(22, 22) << 137 << 190 << 160;
        QTest::newRow("LEDVertical") << 4 << QSize(16, 22) << 66 << 160 << 136;
        QTest::newRow("LEDHorizontal") << 5 << QSize(22, 16) << 66 << 160 << 136;
    }

    void masksHoldTheirPixels_data() { styles_data(); }
    void masksHoldTheirPixels() {
        QFETCH(int, style);
        QFETCH(QSize, size);
        QFETCH(int, lime);
        QFETCH(int, silverUnframed);
        // The framed and unframed masks of one style may differ only on the outer ring.
        const QImage framed = ALedDetail::Mask(ThhALed::TLEDStyle(style), true);
        const QImage unframed = ALedDetail::Mask(ThhALed::TLEDStyle(style), false);
        QCOMPARE(framed.size(), size);
        QCOMPARE(unframed.size(), size);
        QCOMPARE(count(framed, Lime), lime);
        QCOMPARE(count(unframed, Silver), silverUnframed);
        const int w = size.width(), h = size.height();
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (!onRing(framed, x, y)) {
                    QCOMPARE(unframed.pixel(x, y), framed.pixel(x, y));
                    continue;
                }
                // The raised frame: light on top and left, dark on bottom and right.
                const bool light = (y == 0 || x == 0) && !(x == 0 && y == h - 1);
                QCOMPARE(framed.pixel(x, y), light ? White : Grey);
                QCOMPARE(unframed.pixel(x, y), Silver);
            }
        }
    }

    void recolouringFillsTheLampAndTheSurround_data() { styles_data(); }
    void recolouringFillsTheLampAndTheSurround() {
        QFETCH(int, style);
        QFETCH(QSize, size);
        QFETCH(int, lime);
        QFETCH(int, silverUnframed);
        QFETCH(int, surround);
        led->setLEDStyle(ThhALed::TLEDStyle(style));
        led->setTrueColor(0x0000FF);   // red
        led->setFalseColor(0xFF0000);  // blue
        led->setBorderColor(0xFF00FF); // magenta
        // Colours are given with red in the low byte, so 0x0000FF shows in the images as ARGB
        // 0xFFFF0000 and 0xFF0000 as 0xFF0000FF; the style set above has already resized the lamp
        // to its mask.
        QCOMPARE(led->size(), size);
        // Framed: every lime pixel takes the lamp colour, and the border colour changes nothing.
        QCOMPARE(count(led->LitImage(), 0xFFFF0000), lime);
        QCOMPARE(count(led->UnlitImage(), 0xFF0000FF), lime);
        QCOMPARE(count(led->LitImage(), 0xFFFF00FF), 0);

        led->setBordered(false);
        for (const QPixmap& image : {led->LitImage(), led->UnlitImage()}) {
            QCOMPARE(count(image, 0xFFFF00FF), surround);
            QCOMPARE(count(image, Silver), silverUnframed - surround); // the inner silver stays
            QCOMPARE(count(image, Lime), 0);
        }
        // A lamp colour equal to silver is not joined to the surround.
        led->setFalseColor(ThhALed::clSilver);
        // For LEDSmall: 12 inner silver pixels plus 48 lamp pixels give 60 silver, while the 100
        // surround pixels stay magenta.
        QCOMPARE(count(led->UnlitImage(), Silver), silverUnframed - surround + lime);
    }

    void theButtonFaceResolvesToThePalette() {
        led->setBordered(false);
        const QRgb face = led->palette().color(QPalette::Button).rgb();
        // With the default border colour, LEDSmall's 100 surround pixels take the palette's button
        // colour when unframed.
        QCOMPARE(count(led->LitImage(), face), 100);
    }

    void aNewLampIsSmallFramedAndUnlit() {
        QCOMPARE(led->size(), QSize(16, 16));
        QCOMPARE(led->LEDStyle(), ThhALed::LEDSmall);
        QVERIFY(led->Bordered() && led->Blink() && !led->Value());
        // ShownImage 1 is the unlit image and 0 the lit one, as the blinking tests below switch
        // between them.
        QCOMPARE(led->Interval(), 1000);
        QCOMPARE(led->ShownImage(), 1);
        QVERIFY(!led->IsBlinking());
        const QImage mask = ALedDetail::Mask(ThhALed::LEDSmall, true);
        // The unlit image is the framed mask with its 48 lime pixels painted silver, the default
        // false colour.
        QCOMPARE(count(led->UnlitImage(), Silver), count(mask, Silver) + 48);
        QCOMPARE(count(led->LitImage(), Lime), 48);
        // Both sides are converted to RGB32 so only pixels are compared, not image formats.
        QCOMPARE(led->grab().toImage().convertToFormat(QImage::Format_RGB32),
                 led->UnlitImage().toImage().convertToFormat(QImage::Format_RGB32));
    }

    void assigningTheHeldValueChangesNothing() {
        PaintCounter counter(led);
        // cacheKey changes when a pixmap is rebuilt, so an unchanged key means the setters left
        // the lit image alone.
        const qint64 lit = led->LitImage().cacheKey();
        led->setValue(false);
        led->setBlink(true);
        led->setTrueColor(ThhALed::clLime);
        led->setFalseColor(ThhALed::clSilver);
        led->setBorderColor(ThhALed::clBtnFace);
        led->setLEDStyle(ThhALed::LEDSmall);
        led->setBordered(true);
        // Any repaint that an unneeded update had queued would be delivered here and counted.
        QCoreApplication::processEvents();
        QCOMPARE(counter.paints, 0);
        QCOMPARE(led->LitImage().cacheKey(), lit);
        QVERIFY(!led->IsBlinking());
    }

    void aValueChangeIsOnTheScreenAtOnce() {
        PaintCounter counter(led);
        // Blink off keeps the timer out of it, so the one paint counted is the value's own.
        led->setBlink(false);
        const int before = counter.paints;
        led->setValue(true);
        QCOMPARE(counter.paints, before + 1); // painted before setValue returned
        QCOMPARE(led->ShownImage(), 0);
        QCOMPARE(led->grab().toImage().convertToFormat(QImage::Format_RGB32),
                 led->LitImage().toImage().convertToFormat(QImage::Format_RGB32));
        QVERIFY(!led->IsBlinking());
    }

    void aLitBlinkingLampAlternates() {
        QSignalSpy ticks(led, &ThhALed::OnTimer);
        // At 100 ms, the 95 ms check allows 5 ms of timer slack; the first tick flips to unlit,
        // the second back to lit, and each carries the lamp as its argument.
        led->setInterval(100);
        QElapsedTimer clock;
        clock.start();
        led->setValue(true);
        QCOMPARE(led->ShownImage(), 0); // lit at once
        QVERIFY(led->IsBlinking());
        QVERIFY(ticks.wait(1000));
        QVERIFY(clock.elapsed() >= 95);
        QCOMPARE(led->ShownImage(), 1);
        QCOMPARE(ticks.first().first().value<ThhALed*>(), led);
        QVERIFY(ticks.wait(1000));
        QCOMPARE(led->ShownImage(), 0);

        // Turning the value off stops the blinking and shows unlit whichever phase was up.
        led->setValue(false);
        QVERIFY(!led->IsBlinking());
        QCOMPARE(led->ShownImage(), 1);
        // Two and a half intervals without a tick: the timer is gone, not merely late.
        QVERIFY(!ticks.wait(250));
    }

    void stoppingTheBlinkDuringTheUnlitPhaseShowsItLit() {
        QSignalSpy ticks(led, &ThhALed::OnTimer);
        led->setInterval(50);
        led->setValue(true);
        QVERIFY(ticks.wait(1000));
        QCOMPARE(led->ShownImage(), 1);
        // The value is still true, so ending the blink in the unlit phase must show the lit image
        // at once.
        led->setBlink(false);
        QCOMPARE(led->ShownImage(), 0);
        QVERIFY(!led->IsBlinking());
        QVERIFY(!ticks.wait(150)); // three intervals in which a live timer would flip it back
        QCOMPARE(led->ShownImage(), 0);
    }

    void aColourChangeWhileBlinkingRestartsTheCycleLit() {
        QSignalSpy ticks(led, &ThhALed::OnTimer);
        led->setInterval(200);
        led->setValue(true);
        QVERIFY(ticks.wait(1000));
        QCOMPARE(led->ShownImage(), 1);
        // Half an interval on: a timer that kept its old cycle would switch 100 ms after the
        // change, a restarted one a full interval after it.
        QTest::qWait(100);
        QElapsedTimer clock;
        clock.start();
        led->setTrueColor(0x0000FF);
        // The change rebuilds the images and shows the lit phase at once: the grab already has
        // LEDSmall's 48 lamp pixels in the new red.
        QCOMPARE(led->ShownImage(), 0);
        QCOMPARE(count(led->grab().toImage(), 0xFFFF0000), 48);
        QVERIFY(ticks.wait(1000));
        // 190 ms leaves 10 ms of slack on the 200 ms interval and still lies well above the 100 ms
        // a kept cycle would give.
        QVERIFY2(clock.elapsed() >= 190, "the next switch comes a full interval later");
    }

    void aShapeChangeKeepsThePhase() {
        QSignalSpy ticks(led, &ThhALed::OnTimer);
        led->setInterval(150);
        led->setValue(true);
        QVERIFY(ticks.wait(1000));
        // After one tick the lamp shows unlit; the new shape must keep that phase and the
        // blinking, and the next tick must still come.
        led->setLEDStyle(ThhALed::LEDHorizontal);
        QCOMPARE(led->size(), QSize(22, 16));
        QCOMPARE(led->ShownImage(), 1);
        QVERIFY(led->IsBlinking());
        QVERIFY(ticks.wait(1000));
    }

    void anIntervalOfZeroHoldsTheLampStill() {
        QSignalSpy ticks(led, &ThhALed::OnTimer);
        led->setInterval(0);
        led->setValue(true);
        QVERIFY(!ticks.wait(100)); // a timer started at 0 would tick at every pass of the loop
        QCOMPARE(led->ShownImage(), 0);
        // Raising the interval while the value is true starts the timer; setting it back to 0
        // stops it.
        led->setInterval(50);
        QVERIFY(ticks.wait(1000));
        led->setInterval(0);
        QVERIFY(!ticks.wait(150)); // three of the old intervals
    }

    void anotherWidthStretchesUntilTheNextRebuild() {
        // A resize is shown stretched across 32 pixels, but any rebuild, here a colour change,
        // puts the size back to the style's 16×16.
        led->resize(32, 16);
        const QImage shown = led->grab().toImage();
        QCOMPARE(shown.size(), QSize(32, 16));
        led->setFalseColor(0xFF0000);
        QCOMPARE(led->size(), QSize(16, 16));
    }

    void mouseEventsNameTheLampAsSender() {
        // Enter and leave are delivered straight to the lamp with sendEvent; of the two clicks
        // only the left one raises OnClick.
        QSignalSpy enter(led, &ThhALed::OnMouseEnter), leave(led, &ThhALed::OnMouseLeave),
            click(led, &ThhALed::OnClick);
        QEnterEvent in(QPointF(4, 4), QPointF(4, 4), led->mapToGlobal(QPointF(4, 4)));
        QCoreApplication::sendEvent(led, &in);
        QEvent out(QEvent::Leave);
        QCoreApplication::sendEvent(led, &out);
        QTest::mouseClick(led, Qt::LeftButton, {}, QPoint(4, 4));
        QTest::mouseClick(led, Qt::RightButton, {}, QPoint(4, 4));
        QCOMPARE(enter.size(), 1);
        QCOMPARE(leave.size(), 1);
        QCOMPARE(click.size(), 1);
        for (const QSignalSpy* spy : {&enter, &leave, &click})
            QCOMPARE(spy->first().first().value<ThhALed*>(), led);
    }

    void withoutAParentWindowDrawingFails() {
        ThhALed orphan;
        // The error names the lamp by objectName, so the name is set before anything is drawn.
        orphan.setObjectName("orphan");
        try {
            orphan.setValue(true);
            QFAIL("no error raised");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString(error.what()), QString("Control 'orphan' has no parent window"));
        }
        QVERIFY(orphan.Value()); // stored before the drawing failed
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, orphan.setBlink(false));
        QVERIFY(orphan.Blink());               // not stored
        orphan.setLEDStyle(ThhALed::LEDLarge); // shapes need no drawing at once
        QCOMPARE(orphan.size(), QSize(22, 22));
    }

    void aBlinkingLampTakenOffItsWindowWaitsForAnother() {
        QSignalSpy ticks(led, &ThhALed::OnTimer);
        led->setInterval(30);
        led->setValue(true);
        QVERIFY(ticks.wait(1000));
        // Unparented, the lamp stays blinking but emits no OnTimer and keeps its phase; back in
        // the window, ticks come again.
        led->setParent(nullptr);
        const int phase = led->ShownImage();
        QVERIFY(!ticks.wait(150)); // five ticks' worth: none may throw, none draws
        QCOMPARE(led->ShownImage(), phase);
        QVERIFY(led->IsBlinking());
        led->setParent(&window);
        QVERIFY(ticks.wait(1000));
    }

    void itAsksForTheSizeOfItsShape() {
        QCOMPARE(led->sizeHint(), QSize(16, 16));
        led->setLEDStyle(ThhALed::LEDVertical);
        QCOMPARE(led->sizeHint(), QSize(16, 22));
    }
};

QTEST_MAIN(TestLed)
#include "tst_led.moc"
