#pragma once

#include <QFrame>
#include <QTimer>

#include "fixturestatus.h"
#include "lineconfig.h"

class QLabel;
class QProgressBar;
class QPushButton;

// One fixture of the line on the board, readable from across a bench: its name and binding, a
// band in large letters and colour that says its state or verdict, the label it is for and the
// act the operator is asked for (take the unit out, scan its label, flash again?), its progress
// and step, the unit's time, this shift's counts, and the questions only a person answers. It
// shows what the Line says of its fixture (FixtureStatus) and passes on what the person does; it
// decides nothing. Its letters grow and shrink with the tile, so that eight tiles fit a small
// line screen and four fill a large one.
//
// "Flash again?" is answered only by a deliberate act no barcode scanner can make: a click or a
// touch on one of its buttons (which never take the keyboard's focus, so no Space or Enter
// reaches them), or F8 (flash again) and F9 (do not flash) on the tile. While the line asks
// which fixture a label is for, a touch on the tile (or Enter on it) chooses this fixture.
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
    // The floor's alarm on this fixture that nobody has acknowledged yet; empty: none.
    void showAlarm(const QString& what);
    const QString& alarm() const { return m_alarmText; }

signals:
    void stateChanged();
    // The person acknowledged a fixture check (or a record kept nowhere).
    void acknowledged();
    // The person answered "flash again?".
    void againAnswered(bool again);
    // The person chose this fixture for the label the line asks about.
    void chosen();
    // The person gave back the labels waiting here for a unit.
    void givenBack();
    void logRequested();
    // The person is to acknowledge the floor's alarm on this fixture.
    void alarmAcknowledged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showElapsed();
    void answer(bool again);
    // The letters' sizes for the tile's height.
    void scaleFonts();
    // A touch or Enter: chooses this fixture while the line asks, else opens the last log.
    void activate();

    LineConfig::Fixture m_fixture;
    FixtureStatus m_status;
    QTimer m_ticker;

    QLabel* m_name;
    QLabel* m_binding;
    QLabel* m_band;
    QLabel* m_choose;
    QLabel* m_detailLabel;
    QProgressBar* m_progress;
    QLabel* m_counts;
    QLabel* m_label;
    QLabel* m_question;
    QPushButton* m_ack;
    QPushButton* m_giveBack;
    QPushButton* m_yes;
    QPushButton* m_no;
    QLabel* m_alarm;
    QPushButton* m_alarmAck;
    QString m_alarmText;
    QString m_elapsed;
};
