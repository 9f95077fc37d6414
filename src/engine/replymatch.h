#pragma once

#include <QByteArray>

// Where an awaited reply ends in the received text: the number of bytes a successful wait
// consumes from the front, or -1 while the reply is not there.
//
// An expected text of decimal digits followed by "\r\n" is a boot-loader return code (or a
// number the boot loader reports). For it only the first number line counts: a run of digits
// that starts the text or follows a CR or LF and is followed by "\r\n". It matches when it is
// that number; any other number is another reply ("10\r\n" is not "0\r\n"): ReplyEnd() then
// gives OtherReply, and a polled wait finds nothing while one that need not poll may give up at
// once. Every other expected text is found as a plain substring.
inline constexpr qsizetype OtherReply = -2;
qsizetype ReplyEnd(const QByteArray& received, const QByteArray& expected);

bool IsNumberLine(const QByteArray& expected);
