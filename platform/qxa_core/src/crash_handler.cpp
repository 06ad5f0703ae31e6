/*
 * Installs one handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that writes a plain-text
 * crash dump and a one-line notice on standard error, then lets the signal end the process.
 * InitCrashHandler copies the dump path and application name into fixed buffers, primes backtrace
 * and sets up an alternate stack before installing the handler, so the handler only formats
 * numbers and text by hand and writes them to raw descriptors. The _dumping flag lets only the
 * first crashing thread write; any later one just re-raises its signal.
 */
#include "qxa_core/qxa_core.h"

#include <atomic>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fdio/fdio.h"

namespace QxaCore {

namespace {

// Everything the handler needs is prepared here at start-up: while it runs,
// only async-signal-safe calls are made.
char _dump_path[4096];
char _app_name[256];
bool _full_dump = false;
std::atomic<bool> _dumping{false};
const int _fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
alignas(16) char _alt_stack[64 * 1024];

// A dump that cannot be written is lost; the handler goes on regardless.
void _put(int fd, const char* text, size_t n)
{
    fdio::WriteAll(fd, text, n);
}

void _put(int fd, const char* text)
{
    _put(fd, text, std::strlen(text));
}

// Digits are written from the end of the buffer backwards, so nothing needs reversing: 255 in base
// 16 leaves "ff" in the last two bytes with i at 30, and zero still yields "0" because the loop
// body runs once. 32 bytes hold any 64-bit value in base 10 or 16.
void _put_number(int fd, unsigned long long value, unsigned base)
{
    char buf[32];
    int i = sizeof buf;
    do {
        buf[--i] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value && i > 0);
    _put(fd, buf + i, sizeof buf - i);
}

void _put_signed(int fd, long long value)
{
    if (value < 0) {
        _put(fd, "-");
        _put_number(fd, static_cast<unsigned long long>(-value), 10);
    } else {
        _put_number(fd, static_cast<unsigned long long>(value), 10);
    }
}

const char* _signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void _copy_file(int fd, const char* path)
{
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char buf[4096];
    ssize_t n;
    while ((n = fdio::ReadSome(in, buf, sizeof buf)) > 0)
        _put(fd, buf, static_cast<size_t>(n));
    ::close(in);
}

void _write_dump(int fd, int sig, const siginfo_t* info)
{
    _put(fd, "application: ");
    _put(fd, _app_name);
    _put(fd, "\nsignal: ");
    _put_signed(fd, sig);
    _put(fd, " (");
    _put(fd, _signal_name(sig));
    _put(fd, ")\ncode: ");
    // Without siginfo the code and the address are printed as 0.
    _put_signed(fd, info ? info->si_code : 0);
    _put(fd, "\naddress: 0x");
    _put_number(fd, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
    _put(fd, "\npid: ");
    _put_signed(fd, ::getpid());
    _put(fd, "\nthread: ");
    _put_signed(fd, ::syscall(SYS_gettid));
    _put(fd, "\ntime: ");
    _put_signed(fd, static_cast<long long>(::time(nullptr)));
    _put(fd, "\nbacktrace:\n");
    void* frames[64];
    // At most 64 frames; backtrace_symbols_fd writes the symbols straight to the descriptor
    // instead of returning an allocated array.
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    if (_full_dump) {
        _put(fd, "maps:\n");
        _copy_file(fd, "/proc/self/maps");
        _put(fd, "status:\n");
        _copy_file(fd, "/proc/self/status");
    }
}

// Put before the line on standard error (a journal priority, say).
char _line_prefix[16] = "";

void _crash_handler(int sig, siginfo_t* info, void*)
{
    int saved = errno;
    // exchange sets the flag and returns its old value in one step, so of threads crashing
    // together only the first writes the dump and the notice.
    if (!_dumping.exchange(true)) {
        // Whatever sits at the dump's name is replaced, never written through.
        int fd = -1;
        // An empty path, which _copy_text leaves for a name that did not fit, means no dump file,
        // only the notice.
        if (_dump_path[0]) {
            ::unlink(_dump_path);
            fd = ::open(_dump_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
        if (fd >= 0) {
            _write_dump(fd, sig, info);
            ::close(fd);
        }
        _put(STDERR_FILENO, _line_prefix);
        _put(STDERR_FILENO, _app_name);
        _put(STDERR_FILENO, ": fatal signal ");
        _put_signed(STDERR_FILENO, sig);
        _put(STDERR_FILENO, " (");
        _put(STDERR_FILENO, _signal_name(sig));
        _put(STDERR_FILENO, ")");
        if (fd >= 0) {
            _put(STDERR_FILENO, ", dump written to ");
            _put(STDERR_FILENO, _dump_path);
        }
        _put(STDERR_FILENO, "\n");
    }
    errno = saved;
    // The handler was reset to the default action on entry: the re-raised
    // signal, pending until we return, ends the process with this signal.
    ::raise(sig);
}

// A source that does not fit with its terminator leaves dest empty rather than truncated: a dump
// path of 4096 bytes becomes empty and no dump is written.
void _copy_text(char* dest, size_t size, const char* src)
{
    size_t n = std::strlen(src);
    if (n >= size) {
        dest[0] = '\0';
        return;
    }
    std::memcpy(dest, src, n + 1);
}

}  // namespace

void SetCrashLinePrefix(const char* prefix)
{
    std::snprintf(_line_prefix, sizeof _line_prefix, "%s", prefix ? prefix : "");
}

void InitCrashHandler(const wxString& dumpFile, const wxString& appName, bool fullDump)
{
    // Both strings are copied before the handler is installed, so it never sees a half-filled
    // buffer.
    _copy_text(_dump_path, sizeof _dump_path, dumpFile.fn_str());
    _copy_text(_app_name, sizeof _app_name, appName.utf8_str());
    _full_dump = fullDump;

    // The first backtrace() loads the unwinder, which must not happen in the handler.
    void* frames[4];
    ::backtrace(frames, 4);

    // The alternate stack lets the handler run even when the crash is a stack overflow;
    // sigaltstack sets it only for the calling thread.
    stack_t alt;
    std::memset(&alt, 0, sizeof alt);
    alt.ss_sp = _alt_stack;
    alt.ss_size = sizeof _alt_stack;
    ::sigaltstack(&alt, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = _crash_handler;
    // SA_RESETHAND restores the default action on entry, SA_ONSTACK runs the handler on the
    // alternate stack and SA_SIGINFO supplies the siginfo the dump reads.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : _fatal_signals)
        ::sigaction(sig, &action, nullptr);
}

}  // namespace QxaCore
