#include "harmless.h"

#include <QList>

namespace {

// Characters a terminal or a text layout acts on: C0 and C1 controls, DEL, and the marks that
// turn text around or hide it.
bool actedOn(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

} // namespace

QString Harmless(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (const uint code : text.toUcs4()) {
        const char32_t c = code;
        if (!actedOn(c)) {
            shown += QString::fromUcs4(&c, 1);
            continue;
        }
        switch (c) {
        case '\n': shown += QStringLiteral("\\n"); break;
        case '\r': shown += QStringLiteral("\\r"); break;
        case '\t': shown += QStringLiteral("\\t"); break;
        default:
            shown += c <= 0xFF ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
                               : QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        }
    }
    return shown;
}
