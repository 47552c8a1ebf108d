#pragma once
// What the comparison benchmarks share: running one end of a transfer as a
// process of its own (optionally inside a network namespace) and reading
// back its output, CPU seconds (user + system) and peak resident set; and
// the median of repeated runs with its spread.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kivbench {

struct ProcResult {
    int status = -1;        // exit status; -1 when it did not exit normally
    double cpuSeconds = 0;  // user + system
    long maxRssKiB = 0;     // peak resident set
    std::string out;        // everything it wrote to stdout
};

// Waits for pid to end and fills in its status, CPU and peak memory.
inline void Reap(pid_t pid, ProcResult* r) {
    int st = 0;
    rusage u{};
    while (wait4(pid, &st, 0, &u) < 0 && errno == EINTR) {
    }
    r->status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r->cpuSeconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    r->maxRssKiB = u.ru_maxrss;
}

// A started process; its stdout is collected by Wait().
class Proc {
public:
    Proc() = default;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
    }

    // argv[0] is looked up on PATH; with netns set the command runs under
    // `ip netns exec <netns>`. False when it could not be started.
    bool Start(std::vector<std::string> argv, const std::string& netns = "") {
        if (!netns.empty())
            argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        if (m_pid == 0) {
            dup2(fds[1], 1);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        return true;
    }

    // Reads its output to the end, then reaps it.
    ProcResult Wait() {
        ProcResult r;
        if (m_fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(m_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0)
                    r.out.append(buf, static_cast<size_t>(n));
            close(m_fd);
            m_fd = -1;
        }
        if (m_pid > 0) {
            Reap(m_pid, &r);
            m_pid = -1;
        }
        return r;
    }

    void Kill() {
        if (m_pid > 0)
            kill(m_pid, SIGTERM);
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

// The value of "key=" in a process's output ("key=value" words, the last
// one wins); fallback when absent.
inline double Field(const std::string& out, const std::string& key, double fallback = -1) {
    double v = fallback;
    const std::string pat = key + "=";
    for (size_t at = out.find(pat); at != std::string::npos; at = out.find(pat, at + 1))
        if (at == 0 || out[at - 1] == ' ' || out[at - 1] == '\n')
            v = atof(out.c_str() + at + pat.size());
    return v;
}

// Median with the smallest and largest of the runs.
struct Spread {
    double median = 0, min = 0, max = 0;
    int runs = 0;
};

inline Spread Summarise(std::vector<double> v) {
    Spread s;
    s.runs = static_cast<int>(v.size());
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

// "median [min-max]" with the given printf format for each number.
inline std::string Show(const Spread& s, const char* fmt = "%.1f") {
    if (s.runs == 0)
        return "-";
    char a[64], b[64], c[64], out[200];
    snprintf(a, sizeof a, fmt, s.median);
    snprintf(b, sizeof b, fmt, s.min);
    snprintf(c, sizeof c, fmt, s.max);
    snprintf(out, sizeof out, "%s [%s-%s]", a, b, c);
    return out;
}

// The machine's one-minute load average, for the report.
inline double LoadAverage() {
    double l[1] = {-1};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace kivbench
