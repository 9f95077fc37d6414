#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A manifest and the signatures it has gathered, as a line computer keeps it and the database
// hands it out: one text file, the manifest's canonical bytes on its first line, then each
// signature as a PEM block ("-----BEGIN CMS-----"), in the order they were given.
struct SignedRelease {
    QByteArray manifest;          // canonical bytes
    QList<QByteArray> signatures; // DER, a detached CMS signature each

    QByteArray ToText() const;
    static std::optional<SignedRelease> FromText(const QByteArray& text, QString* why);
};
