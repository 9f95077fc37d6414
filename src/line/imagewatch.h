#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <optional>

class QFileSystemWatcher;
class QTimer;

// The line's image as read from its file: the bytes and their SHA-256, or why it cannot be
// used (it cannot be read, or it is refused), in words that name the file.
struct ImageReading {
    QString path;
    QByteArray bytes;
    QByteArray sha256; // hex; empty when the image cannot be used
    QString trouble;

    bool usable() const { return trouble.isEmpty(); }
};

// Watches the line's image file on the thread it lives on (never a window's): it reads and
// hashes the file when it starts, whenever the file or its folder changes (a release copied
// over it, a rename away and back), and every few seconds in case a change went unnoticed (a
// network share), and tells each new reading once: a reading that says what the last one said
// is not told again, and a new one only once it has held for SettleMs (a file being replaced
// is missing, or half written, for a moment).
class ImageWatch : public QObject {
    Q_OBJECT

public:
    explicit ImageWatch(QString path, QObject* parent = nullptr);

    // How often the file is read without a change noticed, and how long a new reading must
    // hold before it is told.
    static constexpr int EveryMs = 2000;
    static constexpr int SettleMs = 200;

    // Reads the file now and watches it from here on; call it on the watcher's thread.
    void start();
    // Reads the image at `path` once.
    static ImageReading Read(const QString& path);

signals:
    void changed(const ImageReading& reading);

private:
    void look();
    void watch();

    QString m_path;
    QFileSystemWatcher* m_watcher = nullptr;
    QTimer* m_every = nullptr;
    QTimer* m_settle = nullptr;
    bool m_told = false;
    QByteArray m_sha256; // what was told last
    QString m_trouble;
    std::optional<ImageReading> m_pending; // a new reading, not told before it has held
    QElapsedTimer m_pendingSince;
};
