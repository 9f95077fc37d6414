#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// A unit's label and its attempt with the image, and why a label flashed with it before is
// flashed again (for its record).
struct UnitLabel {
    QString serial;
    int attempt = 0;
    QString againWhy;
};

// What a station's run is let to do with a unit, once it is taken: the label it goes by (none
// on a line that takes no labels), and the shift it counts in.
struct Admission {
    UnitLabel label;
    QString shift;
};

// What a station's run asks its station about a unit before it writes anything to it. A unit is
// taken in three steps: it is offered the hand-over (only while units may be taken); when it
// answers, a label that waits for the fixture's next unit becomes this unit's; and once its boot
// loader has told its part, and before anything is erased, it is admitted: given its label if
// it has none yet (the run waits for one, the unit watched), or let go. A unit let go had
// nothing written to it and leaves no record: it was never taken.
//
// Called on the run's thread, from inside the run.
class UnitGate {
public:
    virtual ~UnitGate() = default;

    // Whether a unit may be offered the hand-over now; the run stops offering when not.
    virtual bool MayOffer() = 0;
    // Nothing at all answered the offer made at `offeredAt` (QDeadlineTimer::current()'s
    // milliseconds): no unit was in the fixture then.
    virtual void NoUnit(qint64 offeredAt) { Q_UNUSED(offeredAt); }
    // A unit answered: the label that waits for the fixture's next unit, when one does.
    virtual std::optional<UnitLabel> TakeLabel() = 0;
    // The unit is identified, and nothing is written yet: its admission, or nothing when it is
    // let go (it was taken out, the station stops or takes no unit now). `label`: the one it
    // took when it answered, if any.
    virtual std::optional<Admission> Admit(const std::optional<UnitLabel>& label) = 0;
};
