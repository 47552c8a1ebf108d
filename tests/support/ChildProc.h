#pragma once
// A helper program run as a child process (posix_spawn) with its standard
// input and output on pipes: its output lines are collected on a thread and
// tests wait for them; closing its input asks it to end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivtest {

// A program in the directory of the running test binary.
inline std::string BesideSelf(const std::string& name) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return name;
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + name;
}

class ChildProc {
public:
    ~ChildProc() {
        Kill();
        if (m_reader.joinable())
            m_reader.join();
    }
    bool Start(const std::vector<std::string>& args) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int r = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        m_in = in[1];
        if (r != 0) {
            close(out[0]);
            m_pid = -1;
            return false;
        }
        m_reader = std::thread([this, fd = out[0]] { Read(fd); });
        return true;
    }
    // The first line starting with prefix (after those already taken with
    // the same prefix: a line is returned once); "" when none came in time.
    std::string WaitLine(const std::string& prefix, int limitMs = 120000) {
        std::unique_lock<std::mutex> g(m_mu);
        std::string found;
        m_cv.wait_for(g, std::chrono::milliseconds(limitMs), [&] {
            for (size_t i = 0; i < m_lines.size(); ++i)
                if (!m_taken[i] && m_lines[i].rfind(prefix, 0) == 0) {
                    m_taken[i] = true;
                    found = m_lines[i];
                    return true;
                }
            return m_eof;
        });
        return found;
    }
    pid_t Pid() const { return m_pid; }
    bool HasLine(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_mu);
        for (const std::string& l : m_lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    std::string Output() {
        std::lock_guard<std::mutex> g(m_mu);
        std::string s;
        for (const std::string& l : m_lines)
            s += l + "\n";
        return s;
    }
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Reap();
        }
        CloseInput();
    }
    // Asks the child to end and waits for it; its exit status.
    int End() {
        CloseInput();
        return Reap();
    }

private:
    void CloseInput() {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    int Reap() {
        int st = -1;
        if (m_pid > 0)
            waitpid(m_pid, &st, 0);
        m_pid = -1;
        return st;
    }
    void Read(int fd) {
        std::string cur;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> g(m_mu);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    m_lines.push_back(cur);
                    m_taken.push_back(false);
                    cur.clear();
                } else {
                    cur += buf[i];
                }
            }
            m_cv.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> g(m_mu);
        m_eof = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    int m_in = -1;
    std::thread m_reader;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::vector<bool> m_taken;
    bool m_eof = false;
};

}  // namespace kivtest
