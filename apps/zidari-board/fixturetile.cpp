/*
 * Shows one fixture's FixtureStatus as a coloured band with labels, a progress bar, counts and
 * buttons, and turns the operator's input into signals (acknowledged, againAnswered, chosen,
 * givenBack, logRequested, alarmAcknowledged) that the tile itself never acts on. showStatus is
 * the one place that refreshes the tile. It stores the status, rewrites each widget from it, and
 * runs a 100 ms ticker that redraws the elapsed time while flashing. It also rebuilds the screen
 * reader's description and emits stateChanged only when the words or the detail changed. showAlarm
 * keeps its own alarm text and calls showStatus again so the description includes it, and fonts
 * are sized again on every resize.
 */
#include "fixturetile.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "harmless.h"

namespace {

using S = FixtureStatus::State;
using V = FixtureStatus::Verdict;

// The colour of the band: green may be used, red may not, amber is busy, orange and blue ask
// the operator for something, grey takes no unit.
const char* colourOf(const FixtureStatus& status) {
    // In the finished states (TakeOut, Pass, Fail) the verdict chooses the colour, not the state,
    // so a TakeOut with a Fail verdict is red; a verdict of None gets the same colour as a
    // TakeOut.
    if (status.state == S::TakeOut || status.state == S::Pass || status.state == S::Fail)
        switch (status.verdict) {
        case V::Pass: return "#2e7d32";
        case V::Fail:
        case V::Recalled: return "#c62828";
        case V::None: return "#455a64";
        }
    // Every other state takes its colour from the state alone.
    switch (status.state) {
    case S::NotStarted: return "#9e9e9e";
    case S::NoAdapter:
    case S::PortTrouble:
    case S::NotReleased: return "#616161";
    case S::WaitingForUnit: return "#1565c0";
    case S::WaitingForLabel:
    case S::AskAgain: return "#e65100";
    case S::Flashing:
    case S::ReadingBack: return "#f9a825";
    case S::Pass: return "#2e7d32";
    case S::Fail:
    case S::Recalled: return "#c62828";
    case S::TakeOut: return "#455a64";
    case S::FixtureCheck:
    case S::NotRecorded: return "#6a1b9a";
    }
    // Reached only by a state value that none of the cases above lists.
    return "#000000";
}

// A label that never asks its tile for more room than it has: long words wrap or are cut.
QLabel* newLabel(const QString& name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText); // names, reasons and labels come from outside
    label->setWordWrap(true);
    // An Ignored horizontal policy keeps the label's text width from making the tile wider.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

FixtureTile::FixtureTile(const LineConfig::Fixture& fixture, QWidget* parent)
    : QFrame(parent), m_fixture(fixture) {
    // The section becomes part of the object name, so section 3 gives "tile_3".
    setObjectName(QStringLiteral("tile_%1").arg(fixture.section));
    setFrameShape(QFrame::StyledPanel);
    // StrongFocus lets the tile get the keys that keyPressEvent handles (Enter, Space and the two
    // answer keys).
    setFocusPolicy(Qt::StrongFocus);
    // scaleFonts also uses this minimum as its floor.
    setMinimumSize(160, 150);
    setAccessibleName(Harmless(fixture.name));

    m_name = newLabel(QStringLiteral("name"));
    m_name->setText(Harmless(fixture.name));
    m_binding = newLabel(QStringLiteral("binding"));
    // The binding stays on one line and is cut rather than wrapped.
    m_binding->setWordWrap(false);
    m_band = newLabel(QStringLiteral("state"));
    m_band->setAlignment(Qt::AlignCenter);
    // Expanding, together with stretch 1 in the layout, gives the band the tile's spare height.
    m_band->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    m_choose = newLabel(QStringLiteral("choose"));
    m_choose->setAlignment(Qt::AlignCenter);
    m_choose->setText(tr("TOUCH HERE: THE LABEL IS FOR THIS FIXTURE"));
    m_choose->setStyleSheet(
        QStringLiteral("QLabel { background: #ffd600; color: black; padding: 2px; }"));
    m_detailLabel = newLabel(QStringLiteral("detail"));
    m_progress = new QProgressBar;
    m_progress->setRange(0, 100);
    m_progress->setAccessibleName(tr("%1: the image written").arg(Harmless(fixture.name)));
    m_counts = newLabel(QStringLiteral("counts"));
    m_label = newLabel(QStringLiteral("serial"));
    m_question = newLabel(QStringLiteral("question"));
    m_ack = new QPushButton(tr("Fixture checked: take units again"));
    m_ack->setObjectName(QStringLiteral("acknowledge"));
    connect(m_ack, &QPushButton::clicked, this, &FixtureTile::acknowledged);
    m_giveBack = new QPushButton(tr("Give the label back"));
    m_giveBack->setObjectName(QStringLiteral("giveBack"));
    connect(m_giveBack, &QPushButton::clicked, this, &FixtureTile::givenBack);
    // No mnemonic and no focus: neither a key of a label nor its Enter can press these.
    m_yes = new QPushButton(tr("Flash again (F8)"));
    // These answer buttons, like Give back, take no focus and are never the default button.
    m_no = new QPushButton(tr("Do not flash (F9)"));
    m_yes->setObjectName(QStringLiteral("flashAgain"));
    m_no->setObjectName(QStringLiteral("doNotFlash"));
    for (QPushButton* button : {m_yes, m_no, m_giveBack}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoDefault(false);
    }
    m_alarm = newLabel(QStringLiteral("alarm"));
    m_alarm->setStyleSheet(
        QStringLiteral("QLabel { background: #b71c1c; color: white; padding: 2px; }"));
    m_alarmAck = new QPushButton(tr("Alarm seen to…"));
    m_alarmAck->setObjectName(QStringLiteral("acknowledgeAlarm"));
    connect(m_alarmAck, &QPushButton::clicked, this, &FixtureTile::alarmAcknowledged);
    // The alarm's button gets the same treatment: no focus and not the default button.
    for (QPushButton* button : {m_alarmAck}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoDefault(false);
    }
    // Both stay hidden until showAlarm gets non-empty text.
    m_alarm->hide();
    m_alarmAck->hide();
    // Clicks go through answer, which drops them when there is no question.
    connect(m_yes, &QPushButton::clicked, this, [this] { answer(true); });
    connect(m_no, &QPushButton::clicked, this, [this] { answer(false); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    layout->addWidget(m_name);
    layout->addWidget(m_binding);
    layout->addWidget(m_band, 1);
    layout->addWidget(m_choose);
    layout->addWidget(m_detailLabel);
    layout->addWidget(m_progress);
    layout->addWidget(m_counts);
    layout->addWidget(m_label);
    layout->addWidget(m_question);
    auto* answers = new QHBoxLayout;
    answers->addWidget(m_yes);
    answers->addWidget(m_no);
    layout->addLayout(answers);
    layout->addWidget(m_ack);
    layout->addWidget(m_giveBack);
    layout->addWidget(m_alarm);
    layout->addWidget(m_alarmAck);

    // A 100 ms tick is fast enough for the elapsed time shown to a tenth of a second.
    m_ticker.setInterval(100);
    connect(&m_ticker, &QTimer::timeout, this, &FixtureTile::showElapsed);
    // Until the board passes its first status the tile shows only this detail; the call below
    // fills every widget from it.
    m_status.detail = tr("Waiting for the shift's image");
    scaleFonts();
    showStatus(m_status);
}

void FixtureTile::showStatus(const FixtureStatus& status) {
    // Must be worked out before m_status is overwritten, since it compares the old status with the
    // new one.
    const bool changed = status.words() != m_status.words() || status.detail != m_status.detail;
    m_status = status;
    QStringList band;
    for (const QString& line : status.band())
        band << Harmless(line);
    m_band->setText(band.join(QLatin1Char('\n')));
    // A style sheet costs the window a new polish: set only when the colour changes.
    const QString style = QStringLiteral("QLabel { background: %1; color: white; padding: 4px; }")
                              .arg(QLatin1String(colourOf(status)));
    // Compares before setting, so an unchanged colour costs nothing.
    if (m_band->styleSheet() != style) m_band->setStyleSheet(style);
    const QString choosing =
        status.choosable ? QStringLiteral("FixtureTile { border: 4px solid #ffd600; }") : QString();
    const QString frame =
        QStringLiteral("FixtureTile:focus { border: 3px solid palette(highlight); } %1")
            .arg(choosing);
    if (styleSheet() != frame) setStyleSheet(frame);
    m_choose->setVisible(status.choosable);
    m_detailLabel->setText(Harmless(status.detail));
    // A binding B with a warning W reads "B — W" in red, with the warning alone as the tooltip.
    m_binding->setText(Harmless(
        status.warning.isEmpty() ? status.binding
                                 : QStringLiteral("%1 — %2").arg(status.binding, status.warning)));
    const QString warned = status.warning.isEmpty() ? QString() : QStringLiteral("color: #c62828;");
    if (m_binding->styleSheet() != warned) m_binding->setStyleSheet(warned);
    m_binding->setToolTip(Harmless(status.warning));
    // The bar is visible only while flashing, though its value is always updated.
    m_progress->setVisible(status.flashing());
    m_progress->setValue(status.percent);
    m_label->setText(Harmless(status.label));
    m_label->setVisible(!status.label.isEmpty());
    // The question stands in the band while the fixture waits; here it says in full what the
    // answer is about.
    m_question->setText(Harmless(status.question));
    if (m_question->accessibleName() != m_question->text())
        m_question->setAccessibleName(m_question->text());
    m_yes->setVisible(!status.question.isEmpty());
    m_no->setVisible(!status.question.isEmpty());
    // Hidden when the detail already says the same words, so the question is not shown twice.
    m_question->setVisible(!status.question.isEmpty() && status.detail != status.question);
    m_ack->setVisible(status.acknowledgeable);
    // A NotRecorded state asks for the records to be seen to; every other acknowledgement is about
    // the fixture.
    m_ack->setText(status.state == State::NotRecorded ? tr("Records seen to: take units again")
                                                      : tr("Fixture checked: take units again"));
    // Give back is offered only while labels wait and no again question is open.
    m_giveBack->setVisible(status.labelsWaiting && status.question.isEmpty());
    // Starts only when the timer is not already running, so its interval is not restarted on each
    // update, and stops as soon as flashing ends; showElapsed then redraws the counts at once.
    if (status.flashing() && !m_ticker.isActive()) m_ticker.start();
    if (!status.flashing()) m_ticker.stop();
    showElapsed();

    // A screen reader hears all a sighted operator sees on the tile.
    QStringList description{status.words()};
    // The last serial is spoken only when one of the band's lines is exactly that serial.
    if (status.band().contains(status.lastSerial))
        description << tr("label %1").arg(status.lastSerial);
    description << status.detail << m_counts->text();
    if (status.choosable) description << m_choose->text();
    if (!status.warning.isEmpty()) description << tr("Warning: %1").arg(status.warning);
    if (!status.label.isEmpty()) description << status.label;
    if (!status.question.isEmpty() && status.question != status.detail)
        description << status.question;
    if (!m_alarmText.isEmpty()) description << tr("Alarm: %1").arg(m_alarmText);
    // Drops empty parts, so the join never gives ". ." gaps.
    description.removeAll(QString());
    // Set only when the text differs, which avoids an update on every tick of status.
    if (const QString said = Harmless(description.join(QStringLiteral(". ")));
        said != accessibleDescription())
        setAccessibleDescription(said);
    // Emitted last, after every widget shows the new status.
    if (changed) emit stateChanged();
}

void FixtureTile::showAlarm(const QString& what) {
    // Repeating the same alarm does nothing; an empty text hides the alarm and its button.
    if (what == m_alarmText) return;
    m_alarmText = what;
    m_alarm->setText(tr("ALARM: %1").arg(Harmless(what)));
    m_alarm->setVisible(!what.isEmpty());
    m_alarmAck->setVisible(!what.isEmpty());
    showStatus(m_status);
}

void FixtureTile::showElapsed() {
    QString time;
    // A unit started 12,345 ms ago reads "Unit: 12.3 s · ". A negative start means no unit is
    // timed, and the last unit's time is used when it is not negative; otherwise there is no time
    // in front of the counts.
    if (m_status.flashing() && m_status.unitStartedMs >= 0)
        time = tr("Unit: %1 s · ")
                   .arg(double(QDateTime::currentMSecsSinceEpoch() - m_status.unitStartedMs) / 1000,
                        0, 'f', 1);
    else if (m_status.lastUnitMs >= 0)
        time = tr("Last unit: %1 s · ").arg(double(m_status.lastUnitMs) / 1000, 0, 'f', 1);
    m_counts->setText(time + tr("This shift: %1 flashed, %2 failed, first-pass yield %3")
                                 .arg(m_status.flashed)
                                 .arg(m_status.failed)
                                 .arg(m_status.yield()));
}

void FixtureTile::answer(bool again) {
    // With no open question a stray click or answer key does nothing.
    if (m_status.question.isEmpty()) return;
    emit againAnswered(again);
}

// A click or key means choose this fixture while the line offers it, and show the log at any other
// time.
void FixtureTile::activate() {
    if (m_status.choosable)
        emit chosen();
    else
        emit logRequested();
}

// Any mouse button activates the tile, after the base class has handled the press.
void FixtureTile::mousePressEvent(QMouseEvent* event) {
    QFrame::mousePressEvent(event);
    activate();
}

void FixtureTile::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    // Enter, Return and Space activate the tile; the answer keys go through answer, which checks
    // for a question.
    case Qt::Key_Space: activate(); return;
    case FlashAgainKey: answer(true); return;
    case DoNotFlashKey: answer(false); return;
    // Other keys go to QFrame unchanged.
    default: QFrame::keyPressEvent(event);
    }
}

void FixtureTile::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    scaleFonts();
}

// The band's letters take what the tile's height allows, to be read from across a bench; the
// rest stays small enough to leave the band its room.
void FixtureTile::scaleFonts() {
    // Taking the larger of the real and minimum sizes means that fonts worked out before layout
    // are never smaller than the minimum tile allows.
    const int h = std::max(height(), minimumHeight());
    const int w = std::max(width(), minimumWidth());
    const auto sized = [](QWidget* widget, int pixels, bool bold) {
        QFont font = widget->font();
        font.setPixelSize(pixels);
        font.setBold(bold);
        // Sets a font only when it differs, which avoids font change events on every resize.
        if (font != widget->font()) widget->setFont(font);
    };
    // Worked example: at the 160x150 minimum, small = 150/22 = 6, raised to 10; name = 150/14 =
    // 10, raised to 12; band = min(16, 13) = 13. A 480x600 tile gives small 16, name 26 and band
    // min(66, 40) = 40.
    const int small = std::clamp(h / 22, 10, 16);
    sized(m_name, std::clamp(h / 14, 12, 26), true);
    sized(m_band, std::clamp(std::min(h / 9, w / 12), 13, 44), true);
    for (QWidget* widget : {static_cast<QWidget*>(m_binding), static_cast<QWidget*>(m_detailLabel),
                            static_cast<QWidget*>(m_counts), static_cast<QWidget*>(m_label),
                            static_cast<QWidget*>(m_question), static_cast<QWidget*>(m_choose)})
        sized(widget, small, widget == m_label || widget == m_choose);
}
