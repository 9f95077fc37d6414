/*
 * Sorts the whole application's key events into a scanner's labels and a person's typing.
 * setActive installs eventFilter on the application; each printable press goes into m_held and
 * restarts the single-shot m_gap timer. An Enter while keys are held joins their texts, emits
 * scanned, and swallows that Enter's release later. A gap timeout, a late press or any other key
 * calls release, which sends the held presses, and the releases seen, to the widget they were
 * typed into; m_replaying lets those sent events pass the filter untouched.
 */
#include "scancatcher.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

ScanCatcher::ScanCatcher(QObject* parent) : QObject(parent) {
    m_gap.setSingleShot(true);
    m_gap.setInterval(GapMs);
    // The timer fires GapMs after the last held key; if no key comes in that time, release hands
    // the held keys on as a person's.
    connect(&m_gap, &QTimer::timeout, this, &ScanCatcher::release);
}

// Turning the filter off also hands back any keys still held, so none are lost when the catcher
// goes.
ScanCatcher::~ScanCatcher() { setActive(false); }

void ScanCatcher::setActive(bool active) {
    // Setting the same state again would install the filter twice or release for nothing.
    if (active == m_active) return;
    m_active = active;
    if (active) {
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
        release();
    }
}

bool ScanCatcher::printable(const QKeyEvent& key) {
    // Ctrl, Alt or Meta chords are shortcuts, never label characters; Shift is allowed, since
    // capitals need it.
    if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const QString text = key.text();
    // Exactly one character that is neither a control character nor DEL: "a" passes, while a Tab's
    // text fails.
    return text.size() == 1 && text[0].unicode() >= 0x20 && text[0].unicode() != 0x7F;
}

bool ScanCatcher::isEnter(const QKeyEvent& key) {
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
           !(key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

bool ScanCatcher::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (m_replaying || !watched->isWidgetType() ||
        (type != QEvent::KeyPress && type != QEvent::KeyRelease &&
         type != QEvent::ShortcutOverride))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool holding = !m_held.isEmpty();
    // A key held back (or the Enter that ends a scan) is nobody's shortcut.
    if (type == QEvent::ShortcutOverride) {
        // Accepting the override keeps Qt from making a held key, or the scan's closing Enter,
        // into a shortcut; the key then arrives here as a KeyPress.
        if ((printable(*key) && !key->isAutoRepeat()) || (holding && isEnter(*key))) {
            event->accept();
            return true;
        }
        return false;
    }
    if (type == QEvent::KeyRelease) {
        // One Enter release is eaten for each scan that Enter ended, so the widget never sees a
        // lone release.
        if (isEnter(*key) && m_eatReleases > 0) {
            --m_eatReleases;
            return true;
        }
        // A held key's release is only noted, so that release can send it after its press.
        for (Held& held : m_held)
            if (held.key == key->key() && !held.released) {
                held.released = true;
                return true;
            }
        return false;
    }
    // A key press.
    if (holding && m_last.elapsed() > GapMs) release(); // the timer came late: a person's keys
    if (printable(*key) && !key->isAutoRepeat()) {
        // The first key of a burst fixes where the whole burst goes.
        if (m_held.isEmpty()) m_target = static_cast<QWidget*>(watched);
        m_held << Held{key->key(), int(key->modifiers()), key->text()};
        m_last.start();
        m_gap.start();
        return true;
    }
    if (isEnter(*key) && !m_held.isEmpty()) {
        // Characters that fast, ended by Enter: a scan.
        QString label;
        for (const Held& held : m_held)
            label += held.text;
        m_held.clear();
        m_gap.stop();
        ++m_eatReleases;
        emit scanned(label);
        return true;
    }
    // A modifier pressed on its own: a scanner presses Shift before each capital, as a person
    // does. It changes nothing where it lands, and ends no scan.
    if (modifierOnly(*key)) return false;
    // Any other key: what was held was a person's, and goes first.
    release();
    // The held keys were sent first, so this key arrives after them, in typing order.
    return false;
}

bool ScanCatcher::modifierOnly(const QKeyEvent& key) {
    switch (key.key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock: return true;
    default: return false;
    }
}

void ScanCatcher::release() {
    m_gap.stop();
    const QList<Held> held = std::exchange(m_held, {});
    // If that widget is gone, the keys go to whatever has the focus now; with no focus they are
    // dropped.
    QWidget* target = m_target ? m_target.data() : QApplication::focusWidget();
    if (held.isEmpty() || !target) return;
    m_replaying = true;
    for (const Held& key : held) {
        const auto modifiers = Qt::KeyboardModifiers(key.modifiers);
        QKeyEvent press(QEvent::KeyPress, key.key, modifiers, key.text);
        QApplication::sendEvent(target, &press);
        if (key.released) {
            QKeyEvent up(QEvent::KeyRelease, key.key, modifiers, key.text);
            QApplication::sendEvent(target, &up);
        }
    }
    m_replaying = false;
}
