#include "stopsignals.h"

#include <csignal>
#include <stdexcept>

// POSIX only, as the whole build is (the top CMakeLists.txt says what Windows lacks); on
// Windows a console control handler (SetConsoleCtrlHandler) would stand in for these signals.
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
constexpr int Stopping[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Only what is safe in a signal handler: the event loop hears of it through the socket. The
// socket never blocks: a storm of signals fills it long before the event loop reads it, and a
// handler that waited for room would wait forever on the thread that is to make it. A signal
// that finds it full is one of many, and the first is in it already.
void onSignal(int signal) {
    const char number = char(signal);
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &number, 1);
}

} // namespace

QString SignalName(int signal) {
    switch (signal) {
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    case SIGPIPE: return QStringLiteral("SIGPIPE");
    }
    return QStringLiteral("signal %1").arg(signal);
}

StopSignals::StopSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        throw std::runtime_error("cannot watch for signals");
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::take);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : Stopping)
        ::sigaction(signal, &action, nullptr);
}

StopSignals::~StopSignals() {
    // Once a stop came, the program is ending on it: another signal in its last moments would
    // end it with another status than the first's.
    for (int signal : Stopping)
        std::signal(signal, signal == SIGPIPE || m_first != 0 ? SIG_IGN : SIG_DFL);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
}

void StopSignals::take() {
    char numbers[256];
    const auto got = ::read(g_pipe[0], numbers, sizeof numbers);
    for (ssize_t n = 0; n < got; ++n) {
        if (m_first == 0) m_first = numbers[n];
        emit stopRequested(numbers[n]);
    }
}
