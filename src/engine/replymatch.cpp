/*
 * Decides where an awaited reply ends in the received text, either by plain substring or by the
 * first complete number line.
 */
#include "replymatch.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsLine(const QByteArray& text, qsizetype i) {
    return i == 0 || text[i - 1] == '\r' || text[i - 1] == '\n';
}

} // namespace

bool IsNumberLine(const QByteArray& expected) {
    if (expected.size() < 3 || !expected.endsWith("\r\n")) return false;
    for (qsizetype i = 0; i < expected.size() - 2; ++i)
        if (!isDigit(expected[i])) return false;
    return true;
}

qsizetype ReplyEnd(const QByteArray& received, const QByteArray& expected) {
    if (!IsNumberLine(expected)) {
        const qsizetype at = received.indexOf(expected);
        return at < 0 ? -1 : at + expected.size();
    }
    for (qsizetype i = 0; i < received.size(); ++i) {
        // Only digits at a line's start begin a candidate, so the "0" inside "10\r\n" never
        // matches "0\r\n".
        if (!isDigit(received[i]) || !startsLine(received, i)) continue;
        qsizetype end = i;
        while (end < received.size() && isDigit(received[end]))
            ++end;
        // A digit run not yet followed by CR LF is passed over; a number still arriving is judged
        // once its line end comes.
        if (received.mid(end, 2) != "\r\n") continue;
        // The first complete number line is the reply, whatever its value.
        const qsizetype lineEnd = end + 2;
        return received.mid(i, lineEnd - i) == expected ? lineEnd : OtherReply;
    }
    return -1;
}
