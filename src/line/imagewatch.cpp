/*
 * Reads the line's image file, refuses it or hashes it, and tells each reading that differs from
 * the last one told, but only after the new reading has held. start builds the watcher and both
 * timers on the object's thread. File or folder events restart a short settle timer, and a slower
 * timer reads anyway; both lead to look(), which compares the reading with the last one told and
 * with one pending.
 */
#include "imagewatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <exception>

#include "firmwareimage.h"
#include "lpc2103.h"

ImageWatch::ImageWatch(QString path, QObject* parent) : QObject(parent), m_path(std::move(path)) {}

ImageReading ImageWatch::Read(const QString& path) {
    ImageReading reading;
    reading.path = path;
    // Any exception from reading becomes trouble; bytes and sha256 then stay empty, as they do for
    // a refused image.
    try {
        const FirmwareImage::Snapshot image = FirmwareImage::Read(path, Lpc2103::FlashSize);
        if (const auto refusal = FirmwareImage::Refusal(image)) {
            reading.trouble = QStringLiteral("the image %1 is refused: %2")
                                  .arg(path, QString::fromLocal8Bit(*refusal));
            return reading;
        }
        reading.bytes = image.bytes;
        reading.sha256 = FirmwareImage::Sha256(image.bytes);
    } catch (const std::exception& error) {
        reading.trouble = QStringLiteral("the image cannot be read: %1")
                              .arg(QString::fromLocal8Bit(error.what()));
    }
    return reading;
}

void ImageWatch::start() {
    // Made here, on the thread start runs on, rather than in the constructor.
    m_watcher = new QFileSystemWatcher(this);
    m_every = new QTimer(this);
    m_settle = new QTimer(this);
    m_settle->setSingleShot(true);
    m_settle->setInterval(SettleMs);
    // Each event restarts the single-shot settle timer, so a burst of events leads to one look,
    // 200 ms after the last.
    connect(m_watcher, &QFileSystemWatcher::fileChanged, m_settle, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_settle,
            qOverload<>(&QTimer::start));
    connect(m_settle, &QTimer::timeout, this, &ImageWatch::look);
    connect(m_every, &QTimer::timeout, this, &ImageWatch::look);
    m_every->start(EveryMs);
    look();
}

void ImageWatch::look() {
    // Watches again first, so a file that came back is watched before it is read.
    watch();
    const ImageReading reading = Read(m_path);
    // The first reading is told at once; after that, one equal to the last reading told is not
    // told, and any pending change is dropped.
    if (m_told && reading.sha256 == m_sha256 && reading.trouble == m_trouble) {
        m_pending.reset(); // it was a moment's
        return;
    }
    if (m_told) {
        const bool held = m_pending && m_pending->sha256 == reading.sha256 &&
                          m_pending->trouble == reading.trouble;
        if (!held) {
            m_pending = reading;
            m_pendingSince.start();
        }
        // A change is told only once an equal reading comes at least SettleMs after the first: a
        // file being replaced reads missing at 0 ms and becomes pending; read whole at 200 ms it
        // differs and becomes pending anew; the same at 400 ms has held 200 ms and is told.
        if (!held || m_pendingSince.elapsed() < SettleMs) {
            m_settle->start();
            return;
        }
    }
    m_pending.reset();
    m_told = true;
    m_sha256 = reading.sha256;
    m_trouble = reading.trouble;
    emit changed(reading);
}

// A file renamed away or replaced drops out of the watch: it is watched again once it is back,
// and its folder all along, which sees it come back.
void ImageWatch::watch() {
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!m_watcher->directories().contains(folder) && QFileInfo(folder).isDir())
        m_watcher->addPath(folder);
    if (!m_watcher->files().contains(m_path) && QFileInfo::exists(m_path))
        m_watcher->addPath(m_path);
}
