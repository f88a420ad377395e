#include "kvsys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

void KVSYS_EVENT::signal()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        signalled = true;
    }
    cond.notify_one();
}

void KVSYS_EVENT::wait()
{
    std::unique_lock<std::mutex> guard(mutex);
    cond.wait(guard, [this] { return signalled; });
    signalled = false;
}

bool KVSYS_EVENT::waitFor(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(mutex);
    if (!cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return signalled; }))
        return false;
    signalled = false;
    return true;
}

int64_t KVSYS_TIME()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void KVSYS_SLEEP(unsigned int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int KVSYS_THREAD_WAITSIGNAL(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock)
{
    lock.unlock();
    event.wait();
    lock.lock();
    return KVSYS_WAIT_UNTIMED_RESULT;
}

int KVSYS_THREAD_WAITSIGNAL_TIMED(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock, int64_t dueTime)
{
    // Measured while the caller still holds the lock, against the state it saw.
    int64_t remaining = dueTime - KVSYS_TIME();
    // A remaining time beyond 32 bits keeps only its low bits, as the host wait did.
    uint32_t ms = remaining <= 0 ? 0 : static_cast<uint32_t>(remaining);
    lock.unlock();
    bool signalled = event.waitFor(ms);
    lock.lock();
    return signalled ? KVSYS_WAIT_SIGNALLED : KVSYS_WAIT_TIMEOUT;
}

namespace {
thread_local int lastSocketError = 0;

void rememberError()
{
    const int error = errno;
    if (error == EINTR)
        lastSocketError = KVSYS_SOCKET_INTERRUPTED;
    else if (error == EAGAIN || error == EWOULDBLOCK)
        lastSocketError = KVSYS_SOCKET_WOULDBLOCK;
    else
        lastSocketError = error;
}
} // namespace

KVSYS_SOCKET_OBJECT::KVSYS_SOCKET_OBJECT(int fd) : fd(fd)
{
}

KVSYS_SOCKET_OBJECT::~KVSYS_SOCKET_OBJECT()
{
    if (fd >= 0)
        ::close(fd);
}

void KVSYS_SOCKET_OBJECT::shutdown()
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

int KVSYS_SOCKET_LAST_ERROR()
{
    return lastSocketError;
}

namespace {

// A receive of len bytes that gives up at the deadline: waits for data with
// the remaining time, then takes what has come.
int receiveBefore(int fd, char* buffer, int len, int64_t deadline)
{
    int got = 0;
    while (got < len) {
        const int64_t left = deadline - KVSYS_TIME();
        pollfd entry{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 1000000))) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            rememberError();
            return -1;
        }
        if (ready == 0) {
            lastSocketError = ETIMEDOUT;
            return -1;
        }
        const ssize_t n = ::recv(fd, buffer + got, static_cast<size_t>(len - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rememberError();
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<int>(n);
    }
    lastSocketError = 0;
    return got;
}

} // namespace

int KVSYS_RECV(const SOCKET& socket, void* buffer, int len)
{
    if (!socket) {
        lastSocketError = EBADF;
        return -1;
    }
    if (const int64_t deadline = socket->getReceiveDeadline())
        return receiveBefore(socket->descriptor(), static_cast<char*>(buffer), len, deadline);
    for (;;) {
        const ssize_t got = ::recv(socket->descriptor(), buffer, static_cast<size_t>(len), MSG_WAITALL);
        if (got < 0) {
            rememberError();
            // A signal that interrupted the wait is not the client's doing.
            if (errno == EINTR)
                continue;
            return -1;
        }
        lastSocketError = 0;
        return static_cast<int>(got);
    }
}

int KVSYS_SEND(const SOCKET& socket, const void* buffer, int len)
{
    if (!socket) {
        lastSocketError = EBADF;
        return -1;
    }
    for (;;) {
        const ssize_t sent = ::send(socket->descriptor(), buffer, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (sent < 0) {
            rememberError();
            if (errno == EINTR)
                continue;
            // The send time-out ran out: the client stopped reading. That is
            // a failed send, not a reason to try again.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                lastSocketError = ETIMEDOUT;
            return -1;
        }
        lastSocketError = 0;
        return static_cast<int>(sent);
    }
}

uint32_t KVSYS_PEER_ADDRESS(const SOCKET& socket)
{
    if (!socket)
        return 0;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(socket->descriptor(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return 0;
    return address.sin_addr.s_addr;
}

SOCKET KVSYS_LISTEN(uint16_t port, int backlog, int& step)
{
    // A broken pipe is a failed send, never the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    step = 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return nullptr;
    SOCKET listener = std::make_shared<KVSYS_SOCKET_OBJECT>(fd);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    step = 2;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return nullptr;
    step = 3;
    if (::listen(fd, backlog) != 0)
        return nullptr;
    step = 0;
    return listener;
}

int KVSYS_WAIT_READABLE(const SOCKET& socket, int ms)
{
    pollfd entry{socket->descriptor(), POLLIN, 0};
    const int result = ::poll(&entry, 1, ms);
    if (result < 0) {
        rememberError();
        // An interrupted wait counts as a wait that timed out.
        return errno == EINTR ? 0 : -1;
    }
    lastSocketError = 0;
    return result > 0 ? 1 : 0;
}

SOCKET KVSYS_ACCEPT(const SOCKET& listener)
{
    const int fd = ::accept(listener->descriptor(), nullptr, nullptr);
    if (fd < 0) {
        rememberError();
        return nullptr;
    }
    timeval timeout{};
    timeout.tv_sec = KVSYS_SEND_TIMEOUT_MS / 1000;
    timeout.tv_usec = (KVSYS_SEND_TIMEOUT_MS % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return std::make_shared<KVSYS_SOCKET_OBJECT>(fd);
}

void KVSYS_BEGIN_THREAD(void (*function)(SOCKET), SOCKET argument)
{
    std::thread(function, std::move(argument)).detach();
}

namespace {

std::atomic<bool> stopSignalled{false};
int stopPipe[2] = {-1, -1};

void onStopSignal(int sig)
{
    if (stopSignalled.exchange(true)) {
        // The stop is already under way and the operator insists.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    const char byte = 1;
    const ssize_t written = ::write(stopPipe[1], &byte, 1);
    (void)written;
}

} // namespace

void KVSYS_ON_STOP_SIGNAL(void (*onStop)())
{
    if (::pipe(stopPipe) != 0)
        return;
    std::thread([onStop] {
        char byte = 0;
        while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        onStop();
    }).detach();
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
