#pragma once
// One end of a two-process measurement: the program runs itself again
// (a fresh process, so no library threads are forked) with role arguments
// and talks to that copy line by line over its stdin and stdout. Both ends
// read the same monotonic clock, so time stamps compare across processes.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/BenchProc.h"
#include "tembrix/KivGlobalCfg.h"

namespace kivbench {

// Nanoseconds of CLOCK_MONOTONIC, the clock shared by every process here.
inline int64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

class PeerEnd {
public:
    // How long an end may take to finish once told to.
    static constexpr int kFinishLimitMs = 30000;

    PeerEnd() = default;
    PeerEnd(const PeerEnd&) = delete;
    PeerEnd& operator=(const PeerEnd&) = delete;
    ~PeerEnd() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Finish();
        }
    }

    // Runs this program again with args; false when it could not start.
    bool Start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<std::string> all{"/proc/self/exe"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return true;
    }

    // The next line the end printed (without its newline); false on end of
    // output or when none came within timeoutMs.
    bool ReadLine(std::string* line, int timeoutMs) {
        const int64_t until = MonoNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        for (;;) {
            const size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                *line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                m_all += *line + "\n";
                return true;
            }
            const int64_t left = (until - MonoNs()) / 1000000;
            if (m_out < 0 || left <= 0)
                return false;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char b[4096];
            const ssize_t n = read(m_out, b, sizeof b);
            if (n <= 0) {
                close(m_out);
                m_out = -1;
                return false;
            }
            m_buf.append(b, static_cast<size_t>(n));
        }
    }

    // Reads lines until one starts with prefix; false when none came.
    bool Expect(const std::string& prefix, std::string* line, int timeoutMs) {
        const int64_t until = MonoNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        while (MonoNs() < until)
            if (ReadLine(line, static_cast<int>((until - MonoNs()) / 1000000) + 1) &&
                line->compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    void WriteLine(const std::string& s) {
        if (m_in < 0)
            return;
        const std::string l = s + "\n";
        ssize_t n;
        while ((n = write(m_in, l.data(), l.size())) < 0 && errno == EINTR) {
        }
    }

    // Closes its stdin (the end's cue to finish), reads the rest of its
    // output and reaps it; an end still running after kFinishLimitMs is
    // killed (its status is then -1).
    ProcResult Finish() {
        if (m_in >= 0) {
            close(m_in);
            m_in = -1;
        }
        std::string line;
        const int64_t until = MonoNs() + static_cast<int64_t>(kFinishLimitMs) * 1000000;
        while (m_out >= 0 && MonoNs() < until)
            ReadLine(&line, static_cast<int>((until - MonoNs()) / 1000000) + 1);
        if (m_out >= 0 && m_pid > 0) {
            kill(m_pid, SIGKILL);
            close(m_out);
            m_out = -1;
        }
        ProcResult r;
        if (m_pid > 0) {
            Reap(m_pid, &r);
            m_pid = -1;
        }
        r.out = m_all;
        return r;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buf, m_all;
};

// The library logs to stdout by default, and stdout is an end's report:
// its lines go to stderr with verbose, nowhere otherwise.
inline void QuietLibrary(bool verbose) {
    static bool shown;
    shown = verbose;
    KivGlobalCfg* cfg = GetKivGlobalCfg();
    cfg->logCallback = [](const char* line) {
        if (shown)
            fprintf(stderr, "  | %s", line);
    };
    cfg->logOff = verbose ? 0 : 1;
}

// Blocks until the parent closes this process's stdin (or writes a line).
inline void AwaitParent() {
    char c;
    while (read(0, &c, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace kivbench
