#pragma once

// What the flood benchmarks measure on the viewer's event loop: how late a 5 ms timer on it answers (how long
// the window did not answer), how much of that the main thread itself worked, and the process's memory.

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <time.h>
#include <vector>

namespace quorvane::bench {

inline double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

inline double loadAverage() {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
}

// The main thread's own processor time, in milliseconds.
inline double threadMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}

// Answers every 5 ms on the event loop; the longest wait past that is how long the window did not answer.
// On a loaded machine part of a wait is the thread waiting for a processor rather than working: the main
// thread's own processor time in the same wait tells the two apart (the longest the loop was busy).
class Probe {
public:
    Probe() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto late = since_.restart() - 5;
            const double ran = threadMillis();
            if (late > worst_) {
                worst_ = late;
                worstRan_ = ran - ranBefore_;
            }
            busiest_ = std::max(busiest_, ran - ranBefore_ - 5);
            ranBefore_ = ran;
            lates_.push_back(late);
            peakMB_ = std::max(peakMB_, residentMB());
        });
        since_.start();
        ranBefore_ = threadMillis();
        timer_.start();
    }
    qint64 worst() const { return worst_; }
    // Of the worst wait, what the main thread ran.
    double worstRan() const { return worstRan_; }
    // The longest the main thread worked between two answers.
    double busiest() const { return busiest_; }
    qint64 percentile(double p) const {
        if (lates_.empty()) return 0;
        auto sorted = lates_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(double(sorted.size()) * p))];
    }
    std::size_t over(qint64 millis) const {
        return std::size_t(std::count_if(lates_.begin(), lates_.end(), [&](qint64 l) { return l > millis; }));
    }
    std::size_t answers() const { return lates_.size(); }
    double peakMB() const { return peakMB_; }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 worst_ = 0;
    double worstRan_ = 0;
    double busiest_ = 0;
    double ranBefore_ = 0;
    std::vector<qint64> lates_;
    double peakMB_ = 0;
};

// Runs the event loop until `done`.
inline void runUntil(const std::function<bool()>& done) {
    while (!done())
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

inline void report(const char* what, const Probe& probe, double beforeMB, double seconds) {
    std::printf("%-9s  %6.2f s  window answered within %4lld ms at worst (the main thread ran %.0f ms of it; "
                "99th percentile %lld ms, %zu of %zu answers later than 100 ms); longest the loop worked "
                "between answers %.0f ms; memory %5.0f -> peak %5.0f -> %5.0f MB  load %.1f  (%s)\n",
                what, seconds, static_cast<long long>(probe.worst()), probe.worstRan(),
                static_cast<long long>(probe.percentile(0.99)), probe.over(100), probe.answers(),
                probe.busiest(), beforeMB, probe.peakMB(), residentMB(), loadAverage(),
                probe.worst() <= 100 && probe.peakMB() < 300 ? "within" : "OVER");
    std::fflush(stdout);
}

} // namespace quorvane::bench
