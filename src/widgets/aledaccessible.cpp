/*
 * Gives every ThhALed an accessible interface: a factory, registered once, matches the lamp by
 * class name, and the interface reads the lamp's Value for its checked state and its value text.
 */
#include "aledaccessible.h"

#include "aled.h"

namespace {

QAccessibleInterface* lampFactory(const QString& className, QObject* object) {
    // The class name must match and the object must be a widget, which makes the static_cast to
    // ThhALed valid; any other object gets nullptr, so Qt looks for another factory.
    if (className == QLatin1String("ThhALed") && object && object->isWidgetType())
        return new ThhALedAccessible(static_cast<ThhALed*>(object));
    return nullptr;
}

} // namespace

ThhALedAccessible::ThhALedAccessible(ThhALed* led)
    : QAccessibleWidget(led, QAccessible::Indicator) {}

const ThhALed* ThhALedAccessible::led() const { return static_cast<const ThhALed*>(widget()); }

QString ThhALedAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Value)
        return led()->Value() ? QStringLiteral("lit") : QStringLiteral("not lit");
    return QAccessibleWidget::text(t);
}

QAccessible::State ThhALedAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = led()->Value();
    return state;
}

void ThhALedAccessible::Install() {
    // A function-local static is initialised only once, even when lamps are created on several
    // threads, so the factory is never registered twice.
    static const bool installed = [] {
        QAccessible::installFactory(lampFactory);
        return true;
    }();
    Q_UNUSED(installed);
}
