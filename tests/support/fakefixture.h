#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "fixtureengine.h"

// A fixture's engine that tells what a station would, when the test says: a unit goes in, is
// flashed, is taken out; its adapter goes. What the line asks of it (a label given or asked
// back, a stop, a finish) it answers as a station does, queued, as a face hears a real
// fixture's events. Its cycle is a station's as the line sees it, and no more: a label waiting
// for the next unit goes to the unit that answers, a unit without one is held for it.
class FakeFixture : public FixtureEngine {
public:
    explicit FakeFixture(const UpdateRun::Options& options)
        : options(options), m_shift(options.shift) {}

    // --- What the test does -------------------------------------------------------------
    // The fixture is ready for a unit, and has looked: it holds none it has not told of.
    void ready() {
        m_in = m_holding = false;
        emit stageChanged(RunStage::WaitForUnit, 0);
        look();
    }
    void look() { emit looked(QDeadlineTimer::current().deadline()); }
    // A unit answers: it takes the label that waits for it, or is identified and held.
    void unitAnswers() {
        m_in = true;
        emit stageChanged(RunStage::HandOver, 0);
        const QString label = std::exchange(m_next, {});
        emit unitIn(label);
        emit stageChanged(RunStage::PartCheck, 0);
        if (label.isEmpty() && options.askSerial) {
            m_holding = true;
            emit awaitingLabel();
            return;
        }
        m_serial = label;
        emit stageChanged(RunStage::Unlock, 0);
    }
    // The unit in it is flashed: its verdict (`passed`, or failed with `code`), and the call
    // to take it out.
    void flash(bool passed = true, FailureCode code = FailureCode::NoAnswer) {
        emit stageChanged(RunStage::Block, 1);
        UnitVerdict verdict;
        verdict.unit = ++m_unit;
        verdict.record.serial = m_serial;
        verdict.record.shift = m_shift;
        verdict.record.fixture = options.fixture;
        verdict.record.outcome =
            passed ? RunRecord::Outcome::Flashed : RunRecord::Outcome::StepFailed;
        verdict.record.code = passed ? FailureCode::None : code;
        verdict.record.result = passed ? QStringLiteral("flashed") : QStringLiteral("no answer");
        verdict.record.imageSha256 = imageSha256;
        (passed ? verdict.flashed : verdict.failed) = 1;
        records << verdict.record;
        emit this->verdict(verdict);
        emit takeOut(m_unit, options.device);
        if (m_finishing) end();
    }
    // The unit is taken out: the fixture is ready for the next. A held unit is let go.
    void unitOut() {
        if (m_holding)
            emit letGo(QStringLiteral("it was taken out before its label was given"), false);
        else
            emit unitGone(m_unit);
        m_serial.clear();
        ready();
    }
    void adapterGoes() { emit adapterAway(options.device); }

    // --- What the line asks ---------------------------------------------------------------
    void Start() override { started = true; }
    void Stop(const QString& why) override {
        stopWhy = why;
        end();
    }
    void Finish() override {
        m_finishing = true;
        if (!m_in) end();
    }
    void GiveSerial(const QString& serial, int attempt, const QString&) override {
        attempts << attempt;
        if (m_holding) {
            // The held unit takes it, and is flashed under it.
            m_holding = false;
            m_serial = serial;
            later([this, serial] {
                emit unitIn(serial);
                emit stageChanged(RunStage::Unlock, 0);
            });
            return;
        }
        m_next = serial;
    }
    void WithdrawSerial() override {
        if (m_next.isEmpty()) return;
        later([this, serial = std::exchange(m_next, {})] { emit serialBack(serial); });
    }
    void setTakeUntil(const QDateTime& until) override { takeUntil = until; }
    void setShift(const QString& shift) override { m_shift = shift; }
    bool isRunning() const override { return started && !m_ended; }
    QString portName() const override { return options.device; }

    const UpdateRun::Options options;
    QByteArray imageSha256;
    bool started = false;
    QString stopWhy;
    QDateTime takeUntil;
    QList<int> attempts;
    QList<RunRecord> records; // of the units flashed, in order
    // The label waiting for the next unit.
    const QString& next() const { return m_next; }

private:
    void later(std::function<void()> event) {
        QMetaObject::invokeMethod(this, std::move(event), Qt::QueuedConnection);
    }
    void end() {
        if (m_ended) return;
        m_ended = true;
        later([this] { emit ended(Station::End::Stopped, 0, 0); });
    }

    QString m_next, m_serial, m_shift;
    int m_unit = 0;
    bool m_in = false, m_holding = false, m_finishing = false, m_ended = false;
};

// Makes FakeFixtures for a line, and keeps an eye on each: the engine a fixture (by its port)
// runs now, none once the line has let it go.
class FakeFixtures : public FixtureFactory {
public:
    std::unique_ptr<FixtureEngine> Make(const UpdateRun::Options& options, RecordSink*) override {
        auto engine = std::make_unique<FakeFixture>(options);
        made << engine.get();
        return engine;
    }
    FakeFixture* on(const QString& port) const {
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            if (*it && (*it)->options.device == port) return *it;
        return nullptr;
    }
    QList<QPointer<FakeFixture>> made;
};
