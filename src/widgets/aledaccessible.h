#pragma once

#include <QAccessibleWidget>

class ThhALed;

// What assistive technology learns of a lamp: an indicator named by its caption (the
// accessible name), checked while lit, with "lit" or "not lit" as its value.
class ThhALedAccessible : public QAccessibleWidget {
public:
    explicit ThhALedAccessible(ThhALed* led);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;

    // Makes Qt hand out this interface for every lamp; installed once.
    static void Install();

private:
    const ThhALed* led() const;
};
