/*
 * Draws the lamp widget: for the current style and frame it loads a mask from the resources,
 * recolours the mask's lime body with the lit or unlit colour (and, unframed, its silver surround
 * with the border colour), and keeps both results as pixmaps. Value, Blink and a blink timer only
 * choose which ready pixmap paints, and colour, style and frame changes rebuild both pixmaps
 * first.
 */
#include "aled.h"

#include "aled_p.h"
#include "aledaccessible.h"

#include <QAccessible>

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QTimer>

#include <stdexcept>
#include <vector>

namespace {

struct StyleInfo {
    const char* mask; // without the B (framed) or N (unframed) in front
    QSize size;
};

constexpr StyleInfo Styles[] = {
    {"SM", {16, 16}},   {"LG", {22, 22}}, {"SQSM", {16, 16}},
    {"SQLG", {22, 22}}, {"VT", {16, 22}}, {"HZ", {22, 16}},
};

constexpr QRgb Lime = 0xFF00FF00;
constexpr QRgb Silver = 0xFFC0C0C0;

} // namespace

// Install registers the accessibility factory only on its first call; BuildImages then resizes the
// widget again to the style's own size.
ThhALed::ThhALed(QWidget* parent) : QWidget(parent) {
    ThhALedAccessible::Install();
    resize(16, 16);
    BuildImages();
}

// The timer goes first so that no tick can paint once the pixmaps are cleared.
ThhALed::~ThhALed() {
    StopBlinking();
    FreeImages();
}

QSize ThhALed::sizeHint() const { return ALedDetail::StyleSize(m_ledStyle); }

namespace ALedDetail {

QSize StyleSize(ThhALed::TLEDStyle style) { return Styles[style].size; }

QImage Mask(ThhALed::TLEDStyle style, bool bordered) {
    const QString name =
        QStringLiteral(":/leds/%1%2.xpm").arg(bordered ? 'B' : 'N').arg(Styles[style].mask);
    return QImage(name).convertToFormat(QImage::Format_RGB32);
}

// A top byte of 0xFF picks a palette role by the low byte, and any other value is read as red,
// green and blue from the low byte up. For example, clBtnFace (-16777201) is 0xFF00000F, so index
// 15 gives Button; clSilver (12632256) is 0xC0C0C0, so red, green and blue are each 192.
QColor ColorToRGB(TColor color, const QPalette& palette) {
    const auto value = std::uint32_t(color);
    if ((value >> 24) == 0xFF) {
        // The system colours the lamp may meet, by their index.
        switch (value & 0xFF) {
        case 5: return palette.color(QPalette::Base);
        case 8: return palette.color(QPalette::Text);
        case 13: return palette.color(QPalette::Highlight);
        case 14: return palette.color(QPalette::HighlightedText);
        case 15: return palette.color(QPalette::Button);
        case 16: return palette.color(QPalette::Dark);
        case 18: return palette.color(QPalette::ButtonText);
        case 20: return palette.color(QPalette::Light);
        default: return palette.color(QPalette::Window);
        }
    }
    return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

// Uses an explicit stack rather than recursion, so a large region cannot overflow the call stack.
// A seed outside the image or not of the target colour changes nothing. When target equals
// replacement, filled pixels would still match the target and be pushed again forever, so that
// case returns at once.
void FloodFill(QImage& image, QPoint seed, QRgb target, QRgb replacement) {
    if (!image.rect().contains(seed) || image.pixel(seed) != target || target == replacement)
        return;
    std::vector<QPoint> pending{seed};
    while (!pending.empty()) {
        const QPoint p = pending.back();
        pending.pop_back();
        if (!image.rect().contains(p) || image.pixel(p) != target) continue;
        image.setPixel(p, replacement);
        pending.insert(pending.end(),
                       {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)});
    }
}

} // namespace ALedDetail

void ThhALed::BuildImages() {
    using namespace ALedDetail;
    FreeImages();
    resize(StyleSize(m_ledStyle));
    const QImage mask = Mask(m_ledStyle, m_bordered);
    // The centre is taken as inside the lime body of every mask.
    const QPoint seed(width() / 2, height() / 2);
    QImage lit = mask, unlit = mask;
    FloodFill(lit, seed, Lime, ColorToRGB(m_trueColor, palette()).rgb());
    FloodFill(unlit, seed, Lime, ColorToRGB(m_falseColor, palette()).rgb());
    // Framed masks are used as loaded; only unframed ones have their silver surround, reached from
    // the top-left corner, recoloured.
    if (!m_bordered) {
        const QRgb border = ColorToRGB(m_borderColor, palette()).rgb();
        FloodFill(lit, {0, 0}, Silver, border);
        FloodFill(unlit, {0, 0}, Silver, border);
    }
    m_litImage = QPixmap::fromImage(lit);
    m_unlitImage = QPixmap::fromImage(unlit);
}

void ThhALed::FreeImages() {
    m_litImage = QPixmap();
    m_unlitImage = QPixmap();
}

// Without a parent window it throws before changing anything. repaint() paints at once instead of
// waiting for the event loop.
void ThhALed::drawNow(int shownImage) {
    if (!parentWidget())
        throw std::runtime_error(
            QStringLiteral("Control '%1' has no parent window").arg(objectName()).toStdString());
    m_shownImage = shownImage;
    repaint(); // on the screen before the caller goes on
}

void ThhALed::ShowLit() { drawNow(0); }
void ThhALed::ShowUnlit() { drawNow(1); }

void ThhALed::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(rect(), m_shownImage == 0 ? m_litImage : m_unlitImage);
}

void ThhALed::setValue(bool value) {
    if (value == m_value) return;
    m_value = value;
    // Announced as a change of the checked state, which screen readers speak.
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    if (value) {
        ShowLit();
        if (m_blink) StartBlinking();
    } else {
        // The timer is stopped before the unlit image is shown, so no pending tick can show the
        // lit image again.
        StopBlinking();
        ShowUnlit();
    }
}

void ThhALed::setBlink(bool blink) {
    // The steady image is shown first, so turning blinking off during an unlit phase of a lit lamp
    // leaves it lit.
    if (blink == m_blink) return;
    if (m_value)
        ShowLit();
    else
        ShowUnlit();
    m_blink = blink;
    if (blink && m_value)
        StartBlinking();
    else
        StopBlinking();
}

// A colour change while blinking passes through a steady lamp, so the cycle restarts lit.
void ThhALed::changeColor(TColor& held, TColor color) {
    if (color == held) return;
    const bool blink = m_blink;
    if (blink) setBlink(false);
    held = color;
    BuildImages();
    setBlink(blink);
    repaint();
}

void ThhALed::setTrueColor(TColor color) { changeColor(m_trueColor, color); }
void ThhALed::setFalseColor(TColor color) { changeColor(m_falseColor, color); }
void ThhALed::setBorderColor(TColor color) { changeColor(m_borderColor, color); }

void ThhALed::setLEDStyle(TLEDStyle style) {
    if (style == m_ledStyle) return;
    m_ledStyle = style;
    BuildImages();
    repaint();
}

void ThhALed::setBordered(bool bordered) {
    if (bordered == m_bordered) return;
    m_bordered = bordered;
    BuildImages();
    repaint();
}

// The timer holds the interval clamped at 0, so the comparison uses the clamped value; a negative
// interval already held as 0 does not re-arm it.
void ThhALed::setInterval(int interval) {
    m_interval = interval;
    if (m_blinkTimer && m_blinkTimer->interval() != qMax(interval, 0)) armTimer();
}

void ThhALed::StartBlinking() {
    // Calling it again while blinking changes nothing. A new cycle starts in the lit phase.
    if (m_blinkTimer) return;
    m_shownImage = 0;
    m_blinkTimer = new QTimer(this);
    m_blinkTimer->setTimerType(Qt::PreciseTimer); // a full Interval lit, a full Interval unlit
    connect(m_blinkTimer, &QTimer::timeout, this, &ThhALed::TimerTick);
    armTimer();
}

// An interval of 0 (or less) holds the lamp still until a usable interval comes.
void ThhALed::armTimer() {
    m_blinkTimer->setInterval(qMax(m_interval, 0));
    if (m_interval > 0)
        m_blinkTimer->start();
    else
        m_blinkTimer->stop();
}

void ThhALed::StopBlinking() {
    // Deleting the timer also ends its connection to TimerTick; with no timer this does nothing.
    delete m_blinkTimer;
    m_blinkTimer = nullptr;
}

// A lamp taken off its window keeps its timer but skips the ticks until it sits on one again:
// nothing may be thrown out of a timer's slot.
void ThhALed::TimerTick() {
    if (!parentWidget()) return;
    drawNow(1 - m_shownImage);
    emit OnTimer(this);
}

void ThhALed::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    emit OnMouseEnter(this);
}

void ThhALed::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    emit OnMouseLeave(this);
}

// A press by any other button clears the flag, so only a left press followed by a left release
// inside the lamp counts as a click.
void ThhALed::mousePressEvent(QMouseEvent* event) { m_pressed = event->button() == Qt::LeftButton; }

void ThhALed::mouseReleaseEvent(QMouseEvent* event) {
    if (m_pressed && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint()))
        emit OnClick(this);
    m_pressed = false;
}
