/*
 * Drives the floor view's reads, and all three timers end in read(). read() opens the reader,
 * which connects and checks the schema when needed, then reads the factory's page and each watched
 * place inside one read-only transaction, and emits the pages only after End(). listenAgain() ties
 * a socket notifier to the connection of the current generation, so a reconnection gets a fresh
 * one. Both an announcement and a closed socket go through soon(), which folds a burst into one
 * read 150 ms later. say() emits trouble only when the message differs from the last one.
 */
#include "floorhub.h"

namespace {

// A page read takes a few milliseconds; one that takes seconds is a database in trouble.
QDeadlineTimer Deadline() { return QDeadlineTimer(5000); }

} // namespace

FloorHub::FloorHub(RecordsConfig config) : m_reader(std::move(config)) {
    // m_coalesce and m_retry fire once per start, while m_refresh repeats; every one of them calls
    // read().
    m_coalesce.setSingleShot(true);
    m_coalesce.setInterval(150);
    connect(&m_coalesce, &QTimer::timeout, this, &FloorHub::read);
    m_retry.setSingleShot(true);
    m_retry.setInterval(5000);
    connect(&m_retry, &QTimer::timeout, this, &FloorHub::read);
    m_refresh.setInterval(15000);
    connect(&m_refresh, &QTimer::timeout, this, &FloorHub::read);
}

FloorHub::~FloorHub() = default;

void FloorHub::start() {
    m_started = true;
    m_refresh.start();
    read();
}

void FloorHub::watch(const QString& line, const QString& fixture) {
    // Watchers are counted, so two browsers on one page need two unwatch calls before it is
    // dropped. Only the first watcher triggers a read, and only after start(); before that, the
    // first read() picks the place up anyway.
    if (m_watched[{line, fixture}]++ == 0 && m_started) readPlace(line, fixture);
}

void FloorHub::unwatch(const QString& line, const QString& fixture) {
    const auto it = m_watched.find({line, fixture});
    // An unwatch with no matching watch is ignored.
    if (it != m_watched.end() && --it.value() <= 0) m_watched.erase(it);
}

void FloorHub::soon() {
    // A pending read absorbs this request: any number of announcements within 150 ms give one
    // read.
    if (!m_coalesce.isActive()) m_coalesce.start();
}

void FloorHub::say(const QString& message) {
    if (message == m_trouble) return;
    m_trouble = message;
    emit trouble(message);
}

void FloorHub::listenAgain() {
    // With the same generation and a notifier in place, the connection was not replaced. A new
    // generation means a new socket, so the old notifier is dropped.
    if (m_listening == m_reader.generation() && m_notifier) return;
    m_notifier.reset();
    m_listening = m_reader.generation();
    // With no socket there is no notifier; the next read() calls this again.
    if (m_reader.socket() < 0) return;
    m_notifier = std::make_unique<QSocketNotifier>(m_reader.socket(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        const bool changed = m_reader.TakeChanges();
        if (m_reader.socket() < 0) {
            // The server closed the connection: read again (and connect anew) shortly.
            m_notifier.reset();
            soon();
        } else if (changed) {
            soon();
        }
    });
}

void FloorHub::read() {
    QString error;
    bool unusable = false;
    if (!m_reader.Open(Deadline(), error, unusable)) {
        m_notifier.reset();
        // An unusable database gets no retry timer, only the repeating refresh.
        if (unusable) {
            emit this->unusable(error);
            return;
        }
        say(error);
        m_retry.start();
        return;
    }
    listenAgain();
    const QDeadlineTimer deadline = Deadline();
    std::optional<QByteArray> factory;
    // The factory's page is read only if the transaction began; on either failure End() still
    // closes what was begun.
    if (m_reader.Begin(deadline, error)) factory = m_reader.Factory(deadline, error);
    if (!factory) {
        m_reader.End(deadline);
        say(error);
        m_retry.start();
        return;
    }
    // Pages are collected first and emitted after End(). A place whose read fails is left out
    // without its error being reported.
    QList<std::pair<QPair<QString, QString>, QByteArray>> read;
    const auto places = m_watched.keys();
    for (const auto& place : places)
        if (const auto json = m_reader.Place(place.first, place.second, deadline, error))
            read.append({place, *json});
    m_reader.End(deadline);
    // Success clears the trouble message; say() emits the empty text only if trouble had been
    // reported before.
    say({});
    emit factoryRead(*factory);
    for (const auto& [place, json] : read)
        emit placeRead(place.first, place.second, json);
}

// Read outside any transaction, so this one page is not tied to the moment of the factory's page.
void FloorHub::readPlace(const QString& line, const QString& fixture) {
    QString error;
    const auto json = m_reader.Place(line, fixture, Deadline(), error);
    if (json)
        emit placeRead(line, fixture, *json);
    else
        say(error);
}
