/*
 * Draws one fixture's tile and turns the operator's input into signals for the board. Everything
 * shown comes from one FixtureStatus passed to showStatus, which keeps a copy for the elapsed-time
 * ticker and emits stateChanged only when the state's words or detail change. A 100 ms timer runs
 * only while the status is flashing and refreshes the unit's elapsed time. The re-flash question
 * is answered by its two buttons or by two function keys, and a click, Enter or Space asks for the
 * last run's log.
 */
#include "fixturetile.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The colour of a state's band.
const char* colourOf(FixtureStatus::State state) {
    using S = FixtureStatus::State;
    switch (state) {
    case S::NotStarted: return "#9e9e9e";
    case S::NoAdapter:
    case S::PortTrouble: return "#757575";
    case S::WaitingForUnit: return "#1565c0";
    case S::Flashing:
    case S::ReadingBack: return "#f9a825";
    case S::Pass: return "#2e7d32";
    case S::Fail: return "#c62828";
    // TakeOut has no colour of its own: showStatus passes the last verdict's Pass or Fail instead,
    // so this break leads to black only when TakeOut is passed in directly.
    case S::TakeOut: break; // the verdict's own
    case S::FixtureCheck:
    case S::NotRecorded: return "#6a1b9a";
    case S::NotReleased: return "#757575";
    case S::Recalled: return "#c62828";
    }
    return "#000000";
}

} // namespace

FixtureTile::FixtureTile(const LineConfig::Fixture& fixture, QWidget* parent)
    : QFrame(parent), m_fixture(fixture) {
    // Named by the fixture's section, so each tile can be found by name.
    setObjectName(QStringLiteral("tile_%1").arg(fixture.section));
    setFrameShape(QFrame::StyledPanel);
    // StrongFocus lets Tab or a click give the tile the keyboard, which keyPressEvent needs; the
    // style sheet marks the focused tile.
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 240);
    setStyleSheet(QStringLiteral("FixtureTile:focus { border: 3px solid palette(highlight); }"));
    setAccessibleName(fixture.name);

    m_name = new QLabel(fixture.name);
    QFont big = m_name->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    m_name->setFont(big);
    m_binding = new QLabel;
    m_binding->setObjectName(QStringLiteral("binding"));
    m_binding->setWordWrap(true);
    m_stateLabel = new QLabel;
    m_stateLabel->setObjectName(QStringLiteral("state"));
    m_stateLabel->setAlignment(Qt::AlignCenter);
    m_stateLabel->setWordWrap(true);
    QFont huge = big;
    // 1.6 times the already enlarged name font, about 2.56 times the default size.
    huge.setPointSizeF(big.pointSizeF() * 1.6);
    m_stateLabel->setFont(huge);
    m_stateLabel->setMinimumHeight(80);
    m_detailLabel = new QLabel;
    m_detailLabel->setObjectName(QStringLiteral("detail"));
    m_detailLabel->setWordWrap(true);
    m_progress = new QProgressBar;
    m_progress->setRange(0, 100);
    m_elapsed = new QLabel;
    m_counts = new QLabel;
    m_ack = new QPushButton(tr("Fixture checked: take units again"));
    m_ack->setObjectName(QStringLiteral("acknowledge"));
    connect(m_ack, &QPushButton::clicked, this, &FixtureTile::acknowledged);
    m_label = new QLabel;
    m_label->setObjectName(QStringLiteral("serial"));
    m_question = new QLabel;
    m_question->setObjectName(QStringLiteral("question"));
    m_question->setWordWrap(true);
    // No mnemonic and no focus: neither a key of a label nor its Enter can press these.
    m_yes = new QPushButton(tr("Flash again (F8)"));
    m_no = new QPushButton(tr("Do not flash (F9)"));
    m_yes->setObjectName(QStringLiteral("flashAgain"));
    m_no->setObjectName(QStringLiteral("doNotFlash"));
    for (QPushButton* button : {m_yes, m_no}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoDefault(false);
    }
    connect(m_yes, &QPushButton::clicked, this, [this] { answer(true); });
    connect(m_no, &QPushButton::clicked, this, [this] { answer(false); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_name);
    layout->addWidget(m_binding);
    layout->addWidget(m_stateLabel, 1);
    layout->addWidget(m_detailLabel);
    layout->addWidget(m_progress);
    layout->addWidget(m_elapsed);
    layout->addWidget(m_counts);
    layout->addWidget(m_ack);
    layout->addWidget(m_label);
    layout->addWidget(m_question);
    auto* answers = new QHBoxLayout;
    answers->addWidget(m_yes);
    answers->addWidget(m_no);
    layout->addLayout(answers);
    // Reasons and labels come from the database and scanners: shown as they are.
    for (QLabel* label : findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);

    // Ten ticks a second, matching the one decimal the elapsed time shows.
    m_ticker.setInterval(100);
    connect(&m_ticker, &QTimer::timeout, this, &FixtureTile::showElapsed);
    // Shown until the board starts the tile.
    m_status.detail = tr("Waiting for the shift's image");
    showStatus(m_status);
}

void FixtureTile::showStatus(const FixtureStatus& status) {
    // Compared before m_status is replaced; a change of percent or counts alone emits nothing.
    const bool changed = status.words() != m_status.words() || status.detail != m_status.detail;
    m_status = status;
    // TakeOut is drawn as its verdict: with lastPassed true the band reads and colours as Pass.
    const State shownAs = status.state == State::TakeOut
                              ? (status.lastPassed ? State::Pass : State::Fail)
                              : status.state;
    m_stateLabel->setText(status.state == State::TakeOut ? FixtureStatus::Words(shownAs)
                                                         : status.words());
    // A style sheet costs the window a new polish: set only when the colour changes.
    const QString style = QStringLiteral("QLabel { background: %1; color: white; padding: 6px; }")
                              .arg(QLatin1String(colourOf(shownAs)));
    if (m_stateLabel->styleSheet() != style) m_stateLabel->setStyleSheet(style);
    m_detailLabel->setText(status.detail);
    m_binding->setText(
        status.warning.isEmpty()
            ? status.binding.toHtmlEscaped()
            : QStringLiteral("%1<br><b style=\"color:#c62828\">%2</b>")
                  .arg(status.binding.toHtmlEscaped(), status.warning.toHtmlEscaped()));
    m_binding->setToolTip(status.warning);
    // The bar is visible only while flashing.
    m_progress->setVisible(status.flashing());
    m_progress->setValue(status.percent);
    m_counts->setText(tr("This shift: %1 flashed, %2 failed, first-pass yield %3")
                          .arg(status.flashed)
                          .arg(status.failed)
                          .arg(status.yield()));
    // Visible only when the status allows acknowledging; its text says what was seen to, records
    // or the fixture.
    m_ack->setVisible(status.acknowledgeable);
    m_ack->setText(status.state == State::NotRecorded ? tr("Records seen to: take units again")
                                                      : tr("Fixture checked: take units again"));
    m_label->setText(status.label);
    m_label->setVisible(!status.label.isEmpty());
    m_question->setText(status.question);
    m_question->setAccessibleName(status.question);
    // The question and both answers appear and vanish together, shown only while a question is
    // set.
    for (QWidget* w : {static_cast<QWidget*>(m_question), static_cast<QWidget*>(m_yes),
                       static_cast<QWidget*>(m_no)})
        w->setVisible(!status.question.isEmpty());
    // Started once when flashing begins and stopped for any other state; showElapsed then updates
    // the line at once rather than on the next tick.
    if (status.flashing() && !m_ticker.isActive()) m_ticker.start();
    if (!status.flashing()) m_ticker.stop();
    showElapsed();

    // A screen reader hears all a sighted operator sees on the tile.
    QStringList description{status.words(), status.detail, m_counts->text()};
    if (!status.warning.isEmpty()) description << tr("Warning: %1").arg(status.warning);
    if (!status.label.isEmpty()) description << status.label;
    if (!status.question.isEmpty()) description << status.question;
    // Empty parts are dropped so the joined text has no empty sentences.
    description.removeAll(QString());
    // Set only when different, so a status repeated unchanged leaves the description alone.
    if (const QString said = description.join(QStringLiteral(". "));
        said != accessibleDescription())
        setAccessibleDescription(said);
    if (changed) emit stateChanged();
}

void FixtureTile::showElapsed() {
    // A negative unitStartedMs means no start time is known; 12345 ms since the start reads "Unit:
    // 12.3 s". Otherwise the last unit's time shows, or nothing when lastUnitMs is negative too.
    if (m_status.flashing() && m_status.unitStartedMs >= 0)
        m_elapsed->setText(
            tr("Unit: %1 s")
                .arg(double(QDateTime::currentMSecsSinceEpoch() - m_status.unitStartedMs) / 1000, 0,
                     'f', 1));
    else if (m_status.lastUnitMs >= 0)
        m_elapsed->setText(
            tr("Last unit: %1 s").arg(double(m_status.lastUnitMs) / 1000, 0, 'f', 1));
    else
        m_elapsed->clear();
}

void FixtureTile::answer(bool again) {
    // Without a question on the tile an answer does nothing, so a stray answer key emits no
    // signal.
    if (m_status.question.isEmpty()) return;
    emit againAnswered(again);
}

void FixtureTile::mousePressEvent(QMouseEvent* event) {
    // Any click on the tile asks for the log, after the frame's own handling.
    QFrame::mousePressEvent(event);
    emit logRequested();
}

void FixtureTile::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: emit logRequested(); return;
    // The answer keys go through answer, so they act only while a question is shown.
    case FlashAgainKey: answer(true); return;
    case DoNotFlashKey: answer(false); return;
    // Any other key goes to the frame's own handling.
    default: QFrame::keyPressEvent(event);
    }
}
