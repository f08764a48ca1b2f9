// SPDX-License-Identifier: GPL-3.0-or-later
#include "numbered_lines.h"

#include "proc_stats.h"

#include <QDateTime>
#include <QFile>
#include <QTime>

#include <algorithm>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

// Builds the line for number seq: "L", the number zero-padded to eight digits and a comma, then
// dots up to kLineBytes - 2 and CR LF, so every line has the same length while seq fits in eight
// digits.
QByteArray instrumentLine(int seq) {
    QByteArray line = "L" + QByteArray::number(seq).rightJustified(8, '0') + ",";
    return line.leftJustified(kLineBytes - 2, '.') + "\r\n";
}

// Finds the first 'L' wherever it lies, so a record with a stamp or tio's bracketed time before it
// still yields its number; -1 unless eight characters and then a comma follow it.
int seqOf(const QByteArray& line) {
    const qsizetype at = line.indexOf('L');
    if (at < 0 || line.size() < at + 10 || line.at(at + 9) != ',')
        return -1;
    bool ok = false;
    const int seq = line.mid(at + 1, 8).toInt(&ok);
    return ok ? seq : -1;
}

// Each 'd' in the pattern must be a digit and every other byte must match exactly; the digits are
// joined into one integer shaped YYYYMMDDhhmmssmmm. A record no longer than the pattern, or one
// that does not match, comes back whole with -1.
std::pair<int64_t, QByteArray> splitStamp(const QByteArray& record) {
    static constexpr char kPattern[] = "dddd/dd/dd,dd:dd:dd.ddd,";
    constexpr qsizetype kBytes = sizeof kPattern - 1;
    if (record.size() <= kBytes)
        return {-1, record};
    int64_t digits = 0;
    for (qsizetype i = 0; i < kBytes; ++i) {
        const char c = record.at(i);
        if (kPattern[i] != 'd') {
            if (c != kPattern[i])
                return {-1, record};
        } else if (c < '0' || c > '9') {
            return {-1, record};
        } else {
            digits = digits * 10 + (c - '0');
        }
    }
    return {digits, record.sliced(kBytes)};
}

// Takes the joined digits apart from the right: three for milliseconds, then two each for second,
// minute, hour, day and month, and the rest as the year, read as local time. An impossible date or
// time gives -1.
int64_t stampDigitsMs(int64_t digits) {
    if (digits < 0)
        return -1;
    const auto part = [&digits](int64_t size) {
        const auto value = static_cast<int>(digits % size);
        digits /= size;
        return value;
    };
    const int ms = part(1000);
    const int second = part(100);
    const int minute = part(100);
    const int hour = part(100);
    const int day = part(100);
    const int month = part(100);
    const int year = static_cast<int>(digits);
    const QDateTime at(QDate(year, month, day), QTime(hour, minute, second, ms));
    return at.isValid() ? at.toMSecsSinceEpoch() : -1;
}

// The per-line vectors start at -1, meaning not seen, and are filled before the thread starts
// because run reads them at once.
FileWatcher::FileWatcher(const std::string& folder, int lines)
    : m_folder(folder), m_seenNs(static_cast<size_t>(lines)),
      m_stampDigits(static_cast<size_t>(lines)), m_reordered(static_cast<size_t>(lines)) {
    for (auto& s : m_seenNs)
        s = -1;
    for (auto& s : m_stampDigits)
        s = -1;
    m_fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(m_fd, folder.c_str(), IN_MODIFY);
    m_thread = std::thread([this] { run(); });
}

// run checks m_stop at least every 50 ms, which bounds how long the join waits.
FileWatcher::~FileWatcher() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
}

// The CPU time of the watcher thread alone, or 0 if its clock cannot be read.
double FileWatcher::cpuSeconds() {
    clockid_t id{};
    timespec t{};
    if (pthread_getcpuclockid(m_thread.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void FileWatcher::run() {
    alignas(inotify_event) char buffer[4096];
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        // Each event is a header followed by len bytes of name, so the next event starts after
        // both.
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0)
                readNew(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void FileWatcher::readNew(const std::string& name) {
    // A spreadsheet copy beside the data file holds the same lines in rows of its own.
    if (!QByteArray::fromStdString(name).endsWith(".txt"))
        return;
    QFile file(QString::fromStdString(m_folder + "/" + name));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Each file keeps its own offset, so only bytes appended since the last read are parsed.
    qint64& offset = m_offsets[name];
    file.seek(offset);
    const QByteArray fresh = file.readAll();
    const int64_t now = monoNs();
    qsizetype start = 0;
    // Every whole line from one read gets the same arrival time.
    for (qsizetype end; (end = fresh.indexOf("\r\n", start)) >= 0; start = end + 2)
        note(fresh.mid(start, end - start + 2), now);
    offset += start; // a line not yet whole is read again next time
}

// A line may be counted out of order without being reordered: 5 right after 3 adds one to
// m_outOfOrder but marks nothing reordered.
void FileWatcher::note(const QByteArray& line, int64_t now) {
    const int seq = seqOf(line);
    if (seq < 0 || seq >= static_cast<int>(m_seenNs.size()))
        return;
    const auto [stamp, text] = splitStamp(line);
    m_seenNs[static_cast<size_t>(seq)] = now;
    m_stampDigits[static_cast<size_t>(seq)] = stamp;
    m_reordered[static_cast<size_t>(seq)] = seq <= m_lastSeq;
    m_outOfOrder += seq != m_lastSeq + 1;
    m_damaged += text != instrumentLine(seq);
    m_recordedBytes += line.size();
    m_lastSeq = seq;
}

// Splitting on '\n' leaves the CR at each line's end, which seqOf ignores.
std::vector<bool> linesIn(const std::string& path, int lines) {
    std::vector<bool> seen(static_cast<size_t>(lines));
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return seen;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const int seq = seqOf(line);
        if (seq >= 0 && seq < lines)
            seen[static_cast<size_t>(seq)] = true;
    }
    return seen;
}

std::vector<int64_t> tioStampsOfDayMs(const std::string& path, int lines) {
    std::vector<int64_t> stamps(static_cast<size_t>(lines), -1);
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return stamps;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const int seq = seqOf(line);
        // A tio line is expected to start "[hh:mm:ss.zzz] ": twelve characters inside the
        // brackets, with "] " at index 13.
        if (seq < 0 || seq >= lines || !line.startsWith('[') || line.indexOf("] ") != 13)
            continue;
        const QTime time = QTime::fromString(QString::fromLatin1(line.mid(1, 12)), "hh:mm:ss.zzz");
        if (time.isValid())
            stamps[static_cast<size_t>(seq)] = time.msecsSinceStartOfDay();
    }
    return stamps;
}

// Reads only the last 4096 bytes and returns the highest number there, or -1 if the file is
// missing or holds none.
int lastSeqIn(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    file.seek(std::max<qint64>(0, file.size() - 4096));
    int last = -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        last = std::max(last, seqOf(line));
    return last;
}
