/*
 * Keeps one fixture's row of failure kinds. take adds one kind for each failed unit and reports
 * the moment the row reaches the limit. A pass clears the row, and acknowledge clears both the row
 * and the stop. While stopped, take ignores every verdict.
 */
#include "wornfixture.h"

#include <QStringList>

bool WornFixture::take(bool passed, FailureCode code) {
    // A Stopped run, or any verdict while the fixture is stopped, leaves the row as it is.
    if (m_stopped || code == FailureCode::Stopped) return false;
    if (passed) {
        m_row.clear();
        return false;
    }
    m_row << KindOf(code);
    // With a limit of 3 the third failure in a row returns true; a pass between resets the count,
    // and a limit of 0 never stops.
    m_stopped = m_limit > 0 && m_row.size() >= m_limit;
    return m_stopped;
}

void WornFixture::acknowledge() {
    m_row.clear();
    m_stopped = false;
}

QString WornFixture::kinds() const {
    QStringList names;
    // Keeps first-seen order: NoAnswer, ReadBack, NoAnswer gives "no answer or contact lost,
    // read-back mismatch".
    for (Kind kind : m_row)
        if (!names.contains(KindName(kind))) names << KindName(kind);
    return names.join(QStringLiteral(", "));
}

WornFixture::Kind WornFixture::KindOf(FailureCode code) {
    switch (code) {
    case FailureCode::NoAnswer:
    case FailureCode::Port: return Kind::NoAnswer;
    case FailureCode::WrongPart: return Kind::WrongPart;
    case FailureCode::ReadBackDiffers:
    case FailureCode::ReadBackUnreadable: return Kind::ReadBack;
    case FailureCode::None:
    case FailureCode::Stopped:
    case FailureCode::ImageRefused:
    case FailureCode::ImageUnreadable:
    // Codes that say nothing about the fixture fall to Other.
    case FailureCode::Other: break;
    }
    return Kind::Other;
}

QString WornFixture::KindName(Kind kind) {
    switch (kind) {
    case Kind::NoAnswer: return QStringLiteral("no answer or contact lost");
    case Kind::WrongPart: return QStringLiteral("wrong part");
    case Kind::ReadBack: return QStringLiteral("read-back mismatch");
    case Kind::Other: return QStringLiteral("other");
    }
    return {};
}
