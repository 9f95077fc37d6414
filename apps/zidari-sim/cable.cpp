#include "cable.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A byte sent at `sent` bit/s as a UART listening at `heard` bit/s reads it: from the start
// bit's edge it samples the middle of each of its own bit times, and reads whatever bit the
// sender had on the line then (1 before the start and after the stop bit). Should that happen
// to give the byte itself, it is still no reliable reading: its top bit comes out wrong.
std::uint8_t misread(std::uint8_t byte, double sent, double heard) {
    const auto lineAt = [&](double t) {
        const int bit = int(t * sent); // 0 start, 1..8 data (least significant first), 9 stop
        if (bit == 0) return 0;
        if (bit >= 1 && bit <= 8) return (byte >> (bit - 1)) & 1;
        return 1;
    };
    std::uint8_t read = 0;
    for (int k = 1; k <= 8; ++k)
        read |= std::uint8_t(lineAt((k + 0.5) / heard) << (k - 1));
    return read == byte ? std::uint8_t(byte ^ 0x80) : read;
}

double rateOf(speed_t speed) {
    static const std::pair<speed_t, double> rates[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const auto& [constant, rate] : rates)
        if (constant == speed) return rate;
    return 9600;
}

} // namespace

Cable::Cable(const CableConfig& config)
    : m_config(config), m_start(monotonic()), m_random(config.seed) {
    open();
}

Cable::~Cable() { close(); }

void Cable::open() {
    if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
        throw systemError("openpty");
    // Raw on both sides: no echo, no line editing, no flow control by the terminal layer.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
    ::tcgetattr(m_master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_master, TCSANOW, &tio);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);

    char name[256] = {};
    if (::ttyname_r(m_slave, name, sizeof name) != 0) throw systemError("ttyname");
    ::unlink(m_config.link.c_str());
    if (::symlink(name, m_config.link.c_str()) != 0) throw systemError("symlink " + m_config.link);
}

void Cable::close() {
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
    m_master = m_slave = -1;
    m_heldUntil = 0;
    ::unlink(m_config.link.c_str());
    m_in.clear();
    m_out.clear();
}

void Cable::attach(Unit* unit) {
    m_unit = unit;
    m_in.clear();
    m_out.clear();
}

void Cable::unplug() { close(); }

void Cable::plugIn() {
    if (m_master >= 0 || m_vanished) return;
    open();
    // The same lock a serial program takes on its device: whoever opens it now is refused.
    if (m_config.busyOnPlugSeconds > 0 && ::flock(m_slave, LOCK_EX | LOCK_NB) == 0)
        m_heldUntil = now() + m_config.busyOnPlugSeconds;
}

double Cable::now() const { return monotonic() - m_start; }

double Cable::hostRate() const {
    termios tio{};
    if (m_slave < 0 || ::tcgetattr(m_slave, &tio) != 0) return 9600;
    return rateOf(::cfgetospeed(&tio));
}

std::uint8_t Cable::flipBit(std::uint8_t byte) {
    return std::uint8_t(byte ^ (1u << std::uniform_int_distribution<int>(0, 7)(m_random)));
}

void Cable::send(std::string_view bytes) {
    const double t = std::max(m_unitNow, m_busyUntil);
    const double rate = m_unit->rate() > 0 ? m_unit->rate() : Unit::FirmwareRate;
    for (char c : bytes) {
        m_lastOut = std::max(m_lastOut, t) + byteTime(rate);
        m_out.push_back({std::uint8_t(c), m_lastOut, rate});
    }
}

void Cable::discard() {
    m_out.clear();
    m_lastOut = std::max(m_unitNow, m_busyUntil);
}

void Cable::busy(double seconds) {
    m_busyUntil = std::max(m_busyUntil, m_unitNow) + seconds;
    m_busyTotal += seconds;
}

void Cable::vanish() {
    m_vanished = true;
    close();
}

void Cable::readHost() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) return;
        const double t = now();
        const double rate = hostRate();
        std::bernoulli_distribution corrupt(m_config.faults.rxCorrupt);
        for (ssize_t i = 0; i < n; ++i) {
            // A byte is there once its ten bits have crossed the cable after the one before.
            m_lastIn = std::max(m_lastIn, t) + byteTime(rate);
            const std::uint8_t byte = corrupt(m_random) ? flipBit(buffer[i]) : buffer[i];
            m_in.push_back({byte, m_lastIn, rate});
            m_lineSeconds += 10.0 / rate;
            ++m_bytesIn;
        }
    }
}

void Cable::deliverInput() {
    // An empty fixture: what the host sends falls on deaf ears.
    if (!m_unit) m_in.clear();
    while (!m_in.empty() && m_master >= 0) {
        const double t = now();
        if (m_in.front().due > t || m_busyUntil > t) return;
        const Timed in = m_in.front();
        m_unitNow = std::max(in.due, m_busyUntil);
        m_in.pop_front();
        const double heard = m_unit->rate();
        const bool garbled = heard > 0 && Unit::Mismatched(in.rate, heard);
        m_unit->receive(garbled ? misread(in.byte, in.rate, heard) : in.byte, m_unitNow, in.rate,
                        garbled);
    }
}

void Cable::writeDue() {
    std::string chunk;
    const double t = now();
    std::bernoulli_distribution drop(m_config.faults.txDrop), corrupt(m_config.faults.txCorrupt),
        noise(m_config.faults.noise);
    const double heard = hostRate();
    while (!m_out.empty() && m_out.front().due <= t) {
        const Timed out = m_out.front();
        m_out.pop_front();
        m_lineSeconds += 10.0 / out.rate;
        const std::uint8_t byte =
            Unit::Mismatched(out.rate, heard) ? misread(out.byte, out.rate, heard) : out.byte;
        if (!drop(m_random)) chunk += char(corrupt(m_random) ? flipBit(byte) : byte);
        if (noise(m_random)) chunk += char(std::uniform_int_distribution<int>(0, 255)(m_random));
    }
    if (chunk.empty() || m_master < 0) return;
    // While the host's port is closed its input fills up; a real cable would lose these too.
    const ssize_t n = ::write(m_master, chunk.data(), chunk.size());
    if (n > 0) m_bytesOut += std::uint64_t(n);
}

void Cable::turn(double maxWait) {
    if (m_heldUntil > 0 && now() >= m_heldUntil) {
        if (m_slave >= 0) ::flock(m_slave, LOCK_UN);
        m_heldUntil = 0;
    }
    if (m_master < 0) {
        ::usleep(useconds_t(std::min(maxWait, 0.02) * 1e6));
        return;
    }
    deliverInput();
    writeDue();
    double wake = now() + maxWait;
    if (!m_in.empty()) wake = std::min(wake, std::max(m_in.front().due, m_busyUntil));
    if (!m_out.empty()) wake = std::min(wake, m_out.front().due);
    // Wake to the microsecond: each late wake would stretch the time on the cable.
    const double wait = std::max(0.0, wake - now());
    timespec timeout{time_t(wait), long((wait - double(time_t(wait))) * 1e9)};
    pollfd fd{m_master, POLLIN, 0};
    const int ready = ::ppoll(&fd, 1, &timeout, nullptr);
    if (ready > 0 && (fd.revents & POLLIN)) readHost();
}
