#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What zidari-release was asked to do, read from its command line: one act a run.
struct ReleaseCommand {
    enum class Mode { Release, Recall, List, Units, Setup, Audit, Retention, Help, Version };
    Mode mode = Mode::Help;
    // Release: the image file, the lines it is for (empty: every line) and its note; for an
    // image released already, whether these lines join its lines or replace them.
    QString imagePath;
    QStringList lines;
    QString note;
    enum class Lines { New, Add, Replace };
    Lines linesGiven = Lines::New;
    // Recall and Units: an image's SHA-256 or its first hex digits, in lower case.
    QString image;
    QString reason;   // Recall
    bool csv = false; // List and Units
    int retentionMonths = 0;
    // How long the database may take for the whole act, connecting included.
    int timeoutSeconds = 0;
    QString helpText; // Help
};

// Reads `arguments` (the program's name first). Nothing when they are wrong, with `error`
// saying why in one line.
std::optional<ReleaseCommand> ParseReleaseCommand(const QStringList& arguments, QString& error);
