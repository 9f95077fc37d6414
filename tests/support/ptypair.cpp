/*
 * Gives the test the master end of a pseudo-terminal pair whose slave end stays open and in raw
 * mode. Writes retry until the master has taken every byte. waitingForSlave() counts the bytes not
 * yet read on the slave side. Reads poll in 10 ms steps until the time runs out or the `until`
 * marker has arrived.
 */
#include "ptypair.h"

#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair() {
    if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Raw mode turns off echo, line buffering and CR/NL translation, so bytes cross unchanged in
    // both directions.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slavePath = QString::fromLocal8Bit(::ttyname(m_slave));
}

PtyPair::~PtyPair() {
    ::close(m_master);
    ::close(m_slave);
}

void PtyPair::write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // When the pty buffer is full, the non-blocking write returns no bytes; the loop sleeps 1
        // ms and retries from `done`.
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else
            ::usleep(1000);
    }
}

int PtyPair::waitingForSlave() const {
    int count = -1;
    ::ioctl(m_slave, FIONREAD, &count);
    return count;
}

QByteArray PtyPair::read(int ms, const QByteArray& until) {
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && (until.isEmpty() || !out.contains(until))) {
        pollfd fd{m_master, POLLIN, 0};
        if (::poll(&fd, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, n);
    }
    return out;
}
