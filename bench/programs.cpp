// SPDX-License-Identifier: GPL-3.0-or-later
#include "programs.h"

#include "numbered_lines.h"
#include "proc_stats.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Makes a pty whose slave is put in raw mode with cfmakeraw. The master is made non-blocking, so a
// write into a full pty returns at once instead of stalling the feeder. Both fds stay in `p`, and
// `device` takes the slave's path.
bool openRawPty(Program& p) {
    char name[128] = {};
    if (::openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0)
        return false;
    termios raw{};
    ::tcgetattr(p.slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(p.slave, TCSANOW, &raw);
    ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
    p.device = name;
    return true;
}

bool spawn(Program& p, const std::vector<std::string>& argv, const std::string& out,
           bool offscreen) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    // The parent's pid is taken before the fork. If the parent died before the child's prctl took
    // effect, getppid no longer matches and the child exits with 127.
    const pid_t parent = ::getpid();
    p.pid = ::fork();
    if (p.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(pipeFds[0], STDIN_FILENO);
        // The child's stdout goes to `out`, truncated on each start.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        // XDG_RUNTIME_DIR becomes the folder holding `out`, the text before its last '/'.
        if (offscreen) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("XDG_RUNTIME_DIR", out.substr(0, out.rfind('/')).c_str(), 1);
        }
        // execvp takes a null-terminated array of C strings, hence the trailing nullptr.
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    // Both pipe ends carry O_CLOEXEC, so they don't leak into later children. dup2 clears that
    // flag on the child's stdin copy.
    p.input = pipeFds[1];
    return p.pid > 0;
}

bool alive(const Program& p) {
    // WNOHANG returns 0 only while the child still runs. Once it has exited, or has already been
    // reaped, the call returns the pid or -1, so `alive` is false.
    return p.pid > 0 && ::waitpid(p.pid, nullptr, WNOHANG) == 0;
}

void feed(std::vector<Program>& programs, const QByteArray& stream, int firstSeq,
          double bytesPerSecond, SentTimes& sent) {
    for (Program& p : programs)
        p.fed = 0;
    sent.sleeps = sent.lateSleeps = 0;
    sent.latestNs = 0;
    const int64_t t0 = monoNs();
    const double paceNs =
        bytesPerSecond > 0 ? static_cast<double>(stream.size()) / bytesPerSecond * 1e9 : 0;
    // For example, 6000 bytes at 960 B/s take 6.25 s; the deadline allows 30 s beyond that.
    const int64_t deadline = t0 + static_cast<int64_t>(paceNs) + 30'000'000'000;
    for (bool done = false; !done && monoNs() < deadline;) {
        // Bytes due so far: 0.5 s into a 960 B/s feed, 480 bytes are due, capped at the stream's
        // size.
        const double due = static_cast<double>(monoNs() - t0) / 1e9 * bytesPerSecond;
        const qsizetype upTo = bytesPerSecond > 0
                                   ? std::min<qsizetype>(stream.size(), std::llround(due))
                                   : stream.size();
        done = true;
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < programs.size(); ++i) {
            Program& p = programs[i];
            // The wall clock is read before the write, so any byte it carries entered no earlier
            // than this.
            const int64_t fromMs = QDateTime::currentMSecsSinceEpoch();
            const ssize_t n = p.fed < upTo ? ::write(p.master, stream.constData() + p.fed,
                                                     static_cast<size_t>(upTo - p.fed))
                                           : 0;
            // Times are kept only after `sent.assign` has sized the tables.
            if (n > 0 && !sent.firstByteFromMs.empty()) {
                const int64_t now = monoNs();
                const int64_t byMs = QDateTime::currentMSecsSinceEpoch();
                for (qsizetype at = p.fed; at < p.fed + n; ++at) {
                    const auto seq = static_cast<size_t>(firstSeq + at / kLineBytes);
                    if (stream[at] == '\r' && i == 0)
                        sent.crNs[seq] = now;
                    if (at % kLineBytes == 0) {
                        sent.firstByteFromMs[i][seq] = fromMs;
                        sent.firstByteByMs[i][seq] = byMs;
                    }
                }
            }
            // A refused write (-1, as when the non-blocking pty is full) advances nothing.
            p.fed += std::max<ssize_t>(n, 0);
            done = done && p.fed == stream.size();
            if (p.fed < stream.size())
                waiting.push_back({p.master, POLLOUT, 0});
        }
        if (bytesPerSecond > 0) {
            timespec pause{0, 1000000};
            const int64_t asleep = monoNs();
            ::nanosleep(&pause, nullptr);
            // Oversleep beyond the asked 1 ms. A sleep counts as late only past 2 ms in all.
            const int64_t lateNs = monoNs() - asleep - 1'000'000;
            ++sent.sleeps;
            sent.lateSleeps += lateNs > 1'000'000 ? 1 : 0;
            sent.latestNs = std::max(sent.latestNs, lateNs);
        } else if (!done) {
            ::poll(waiting.data(), waiting.size(), 10);
        }
    }
}
