#pragma once

#include <QFrame>
#include <QTimer>

#include "fixturestatus.h"
#include "lineconfig.h"

class QLabel;
class QProgressBar;
class QPushButton;

// One fixture of the line on the board, readable from across a bench: its name and binding,
// its state in large letters and colour, its progress and step, the unit's time, this shift's
// counts, its label, and the questions only a person answers. It shows what the Line says of
// its fixture (FixtureStatus) and passes on what the person does; it decides nothing.
//
// "Flash again?" is answered only by a deliberate act no barcode scanner can make: a click or a
// touch on one of its buttons (which never take the keyboard's focus, so no Space or Enter
// reaches them), or F8 (flash again) and F9 (do not flash) on the tile.
class FixtureTile : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)

public:
    using State = FixtureStatus::State;
    static constexpr Qt::Key FlashAgainKey = Qt::Key_F8;
    static constexpr Qt::Key DoNotFlashKey = Qt::Key_F9;

    explicit FixtureTile(const LineConfig::Fixture& fixture, QWidget* parent = nullptr);

    const LineConfig::Fixture& fixture() const { return m_fixture; }
    void showStatus(const FixtureStatus& status);
    const FixtureStatus& status() const { return m_status; }
    State state() const { return m_status.state; }
    QString stateText() const { return m_status.words(); }
    bool flashing() const { return m_status.flashing(); }
    int flashed() const { return m_status.flashed; }
    int failed() const { return m_status.failed; }
    const QStringList& lastLog() const { return m_status.lastLog; }

signals:
    void stateChanged();
    // The person acknowledged a fixture check (or a record kept nowhere).
    void acknowledged();
    // The person answered "flash again?".
    void againAnswered(bool again);
    void logRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showElapsed();
    void answer(bool again);

    LineConfig::Fixture m_fixture;
    FixtureStatus m_status;
    QTimer m_ticker;

    QLabel* m_name;
    QLabel* m_binding;
    QLabel* m_stateLabel;
    QLabel* m_detailLabel;
    QProgressBar* m_progress;
    QLabel* m_elapsed;
    QLabel* m_counts;
    QPushButton* m_ack;
    QLabel* m_label;
    QLabel* m_question;
    QPushButton* m_yes;
    QPushButton* m_no;
};
