#pragma once

#include <QString>
#include <QStringList>

// One fixture of a line as its operators are to see it: what a tile shows, and nothing a tile
// has to work out. The Line keeps one for each fixture and tells when it changes.
struct FixtureStatus {
    enum class State {
        NotStarted,      // the shift's image is not confirmed, or the line was stopped
        NoAdapter,       // the adapter is not plugged in
        PortTrouble,     // the port is there but will not open; tried again calmly
        WaitingForUnit,  // and, when labels are required, for its label
        WaitingForLabel, // a unit is in and identified, nothing written: its label is scanned
        AskAgain,        // a label flashed with this image before: flash it again?
        Flashing,
        ReadingBack,
        Pass,
        Fail,
        TakeOut,      // the verdict stands; the unit is to be taken out
        FixtureCheck, // stopped after failures in a row, until a person acknowledges it
        NotRecorded,  // a unit's record could be kept nowhere: stopped until acknowledged
        NotReleased,  // the factory's releases do not let the line flash the image now
        Recalled,     // the image was recalled: no unit is taken
    };
    // What became of the last unit, which Pass, Fail and TakeOut show: flashed, failed, flashed
    // with an image that is recalled now (to be set aside), or let go unwritten (none).
    enum class Verdict { None, Pass, Fail, Recalled };

    State state = State::NotStarted;
    QString detail; // what to do, or why, in a sentence
    Verdict verdict = Verdict::None;
    QString lastSerial;        // the label the last unit's verdict was for
    int percent = 0;           // of the image, while flashing
    qint64 unitStartedMs = -1; // when the unit in hand first answered (ms since the epoch)
    qint64 lastUnitMs = -1;    // the last unit's time
    // This shift's verdicts on this fixture.
    int flashed = 0, failed = 0;
    // The binding to its adapter, and what is wrong with it.
    QString binding, warning;
    // The label of the unit in the fixture, or of its next unit, or a request to scan one.
    QString label;
    // A label flashed with this image before: the question a person answers (flash again?);
    // empty when none stands.
    QString question;
    // FixtureCheck and NotRecorded wait for a person's acknowledgement.
    bool acknowledgeable = false;
    // The line asks which fixture a scanned label is for, and this one may take it (a touch on
    // its tile gives it the label).
    bool choosable = false;
    // Labels wait here for a unit that is not in yet: a person may give them back.
    bool labelsWaiting = false;
    QStringList lastLog; // of the last unit's run

    // "WAITING FOR A UNIT", ...; TakeOut says the verdict it keeps ("PASS — TAKE THE UNIT OUT",
    // "RECALLED — SET THE UNIT ASIDE").
    QString words() const;
    // What the tile's band shows in large letters, a line each: the state or verdict, the label
    // it is for, and the act the operator is asked for.
    QStringList band() const;
    static QString Words(State state);
    bool flashing() const { return state == State::Flashing || state == State::ReadingBack; }
    // The share of this shift's units that passed, "-" before the first.
    QString yield() const {
        const int units = flashed + failed;
        return units == 0 ? QStringLiteral("-") : QStringLiteral("%1 %").arg(100 * flashed / units);
    }
};

inline QString FixtureStatus::Words(State state) {
    switch (state) {
    case State::NotStarted: return QStringLiteral("NOT STARTED");
    case State::NoAdapter: return QStringLiteral("NO ADAPTER");
    case State::PortTrouble: return QStringLiteral("PORT WILL NOT OPEN");
    case State::WaitingForUnit: return QStringLiteral("WAITING FOR A UNIT");
    case State::WaitingForLabel: return QStringLiteral("SCAN ITS LABEL");
    case State::AskAgain: return QStringLiteral("FLASH AGAIN?");
    case State::Flashing: return QStringLiteral("FLASHING");
    case State::ReadingBack: return QStringLiteral("READING BACK");
    case State::Pass: return QStringLiteral("PASS");
    case State::Fail: return QStringLiteral("FAIL");
    case State::TakeOut: return QStringLiteral("TAKE THE UNIT OUT");
    case State::FixtureCheck: return QStringLiteral("FIXTURE CHECK");
    case State::NotRecorded: return QStringLiteral("NOT RECORDED");
    case State::NotReleased: return QStringLiteral("NOT RELEASED");
    case State::Recalled: return QStringLiteral("RECALLED");
    }
    return {};
}

inline QString FixtureStatus::words() const {
    switch (state == State::TakeOut || state == State::Pass ? verdict : Verdict::None) {
    case Verdict::None: break;
    case Verdict::Recalled: return QStringLiteral("RECALLED — SET THE UNIT ASIDE");
    case Verdict::Pass:
    case Verdict::Fail:
        if (state == State::TakeOut)
            return Words(verdict == Verdict::Pass ? State::Pass : State::Fail) +
                   QStringLiteral(" — ") + Words(state);
        break;
    }
    return Words(state);
}

inline QStringList FixtureStatus::band() const {
    QStringList lines;
    if (state == State::TakeOut || state == State::Pass || state == State::Fail) {
        switch (verdict) {
        case Verdict::None: break;
        case Verdict::Pass: lines << Words(State::Pass); break;
        case Verdict::Fail: lines << Words(State::Fail); break;
        case Verdict::Recalled: lines << Words(State::Recalled); break;
        }
        if (!lastSerial.isEmpty()) lines << lastSerial;
        if (verdict == Verdict::Recalled)
            lines << QStringLiteral("SET THE UNIT ASIDE");
        else if (state == State::TakeOut)
            lines << Words(State::TakeOut);
        return lines;
    }
    lines << Words(state);
    return lines;
}
