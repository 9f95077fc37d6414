#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QList>
#include <QStringList>
#include <QTimer>

#include <memory>

#include "fixtureview.h"
#include "lineconfig.h"
#include "runrecord.h"
#include "updaterun.h"

class Fixture;
class QLabel;
class QProgressBar;
class QPushButton;

// One fixture of the line on the board, readable from across a bench: its name and binding,
// its state in large letters and colour, its progress and step, the unit's time, and this
// shift's counts from this shift's records. It is the face of the fixture's engine (the same
// station as zidari-flash --station) and owns it.
class FixtureTile : public QFrame, public FixtureView {
    Q_OBJECT
    Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)

public:
    enum class State {
        Idle,
        NoAdapter,
        WaitingForUnit,
        Flashing,
        ReadingBack,
        Pass,
        Fail,
        TakeOut,
        FixtureCheck
    };
    Q_ENUM(State)

    FixtureTile(const LineConfig::Fixture& fixture, int failuresInARow, QWidget* parent = nullptr);
    ~FixtureTile() override;

    const LineConfig::Fixture& fixture() const { return m_fixture; }
    State state() const { return m_state; }
    QString stateText() const;
    // Whether a unit is in a run on this fixture now.
    bool flashing() const { return m_state == State::Flashing || m_state == State::ReadingBack; }
    // Whether the fixture's engine runs (it may be finishing the unit in hand).
    bool running() const;
    // The binding as the system's port list tells it, and what is wrong with it (two fixtures on
    // one device, two adapters with one serial number): shown on the tile.
    void setBinding(const QString& binding, const QString& warning);

    // Starts the fixture's engine with `options` (port, image, rate and names set by the board).
    void start(const UpdateRun::Options& options, RecordSink* sink);
    // Takes no new unit: the unit in hand is finished, then the engine ends.
    void finish();
    // Stops a run under way (its record says aborted) and the engine.
    void stop(const QString& why);
    // A new shift: the counts start again from its records.
    void newShift(const QString& shift);
    // The next unit's label, checked by the board, and its attempt with this image.
    void giveSerial(const QString& serial, int attempt);
    // Asks the operator whether a unit flashed before is to be flashed again.
    void askAgain(const QString& serial, int attempt, const QString& question);

    // This shift's counts, from its records.
    int flashed() const;
    int failed() const;
    const QStringList& lastLog() const { return m_lastLog; }

signals:
    void stateChanged();
    void unitDone(const UnitVerdict& verdict);
    // The engine ended (finished, stopped, or by what fails every unit).
    void ended();
    // The operator acknowledged a fixture check: the fixture may take units again.
    void acknowledged();
    void logRequested();
    // The next unit waits for its label.
    void serialWanted();
    // The operator answered askAgain(): the label given, or not (the tile asks again).
    void againAnswered(bool again);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // FixtureView
    void AddLogLine(const QByteArray& entry) override;
    void ClearLog() override;
    void SetStatus(const QString&) override {}
    void SetLed(bool) override {}
    void SetControlsEnabled(bool) override {}
    void ShowProgress(double percent) override;
    void ResetProgressBar() override {}
    void ShowCountdown(int) override {}
    void ShowPortTrouble(int, const QString&, const QString& reason) override;
    void ShowWaiting(const QString& what) override;
    void RunEnded(const RunRecord&) override {}
    void ShowAdapterAway(const QString& port) override;
    void ShowPortBusy(const QString& port, const QString& reason) override;
    void ShowVerdict(const UnitVerdict& verdict) override;
    void ShowTakeOut(int unit, const QString& port) override;
    void AskSerial(const QString& serial) override;

    void setState(State state, const QString& detail = {});
    void showCounts();
    void showElapsed();
    void acknowledge();

    LineConfig::Fixture m_fixture;
    const int m_failuresInARow;
    std::unique_ptr<Fixture> m_engine;
    State m_state = State::Idle;
    QString m_detail;
    QString m_shift;
    QList<RunRecord> m_records; // this shift's
    QList<RunRecord::FailureKind> m_failuresRow;
    QStringList m_log, m_lastLog;
    QElapsedTimer m_unitClock;
    QTimer m_ticker;
    qint64 m_unitMs = -1;
    bool m_passed = false; // the last unit's verdict

    QLabel* m_name;
    QLabel* m_binding;
    QLabel* m_stateLabel;
    QLabel* m_detailLabel;
    QProgressBar* m_progress;
    QLabel* m_elapsed;
    QLabel* m_counts;
    QPushButton* m_ack;
    QLabel* m_serial;
    QLabel* m_question;
    QPushButton* m_yes;
    QPushButton* m_no;
};
