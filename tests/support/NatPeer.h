#pragma once
// One peer process of the NAT bed: the kiv_nat_peer program started inside a
// namespace with `ip netns exec` (every socket it makes, on any of its
// threads, belongs to that namespace). The test writes one command line and
// reads one reply line: "ok key=value ..." or "err text". The commands are
// listed in tests/natpeer/NatPeerCommands.h. The destructor asks the peer to
// quit and reaps it.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "support/NatBed.h"

namespace kivtest {

// A parsed reply: ok or not, the words key=value, and the whole line.
struct PeerReply {
    bool ok = false;
    std::string line;
    std::map<std::string, std::string> kv;

    std::string Get(const std::string& k) const {
        auto it = kv.find(k);
        return it == kv.end() ? std::string() : it->second;
    }
    long long Num(const std::string& k) const { return atoll(Get(k).c_str()); }

    static PeerReply Parse(const std::string& line) {
        PeerReply r;
        r.line = line;
        std::istringstream in(line);
        std::string w;
        in >> w;
        r.ok = w == "ok";
        while (in >> w) {
            const size_t eq = w.find('=');
            if (eq != std::string::npos)
                r.kv[w.substr(0, eq)] = w.substr(eq + 1);
        }
        return r;
    }
};

class NatPeer {
public:
    NatPeer() = default;
    ~NatPeer() { Stop(); }
    NatPeer(const NatPeer&) = delete;
    NatPeer& operator=(const NatPeer&) = delete;

    // Starts the peer in namespace ns; its log goes to logPath (empty: the
    // test's stderr). False with the reason in why.
    bool Start(const std::string& ns, const std::string& logPath, std::string* why) {
#ifndef KIV_NAT_PEER_PATH
        *why = "the NAT peer program was not built";
        return false;
#else
        const char* path = KIV_NAT_PEER_PATH;
        if (access(path, X_OK) != 0) {
            *why = std::string("the NAT peer program is missing: ") + path;
            return false;
        }
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            *why = "pipe failed";
            return false;
        }
        m_pid = fork();
        if (m_pid < 0) {
            *why = "fork failed";
            return false;
        }
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!logPath.empty()) {
                FILE* f = fopen(logPath.c_str(), "w");
                if (f)
                    dup2(fileno(f), 2);
            }
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            execlp("ip", "ip", "netns", "exec", ns.c_str(), path, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = fdopen(in[1], "w");
        m_out = fdopen(out[0], "r");
        const PeerReply hello = Cmd("ping");
        if (!hello.ok) {
            *why = "the NAT peer in " + ns + " did not answer: " + hello.line;
            return false;
        }
        return true;
#endif
    }

    // Sends one command and waits for its reply line. A dead peer gives
    // "err peer gone".
    PeerReply Cmd(const std::string& line) {
        if (!m_in || !m_out)
            return PeerReply::Parse("err peer not started");
        if (fprintf(m_in, "%s\n", line.c_str()) < 0 || fflush(m_in) != 0)
            return PeerReply::Parse("err peer gone");
        std::string reply;
        char buf[4096];
        for (;;) {
            if (!fgets(buf, sizeof buf, m_out))
                return PeerReply::Parse("err peer gone");
            reply += buf;
            if (!reply.empty() && reply.back() == '\n')
                break;
        }
        reply.pop_back();
        return PeerReply::Parse(reply);
    }

    // Asks the peer to quit and reaps it; a peer that does not go is killed.
    int Stop() {
        if (m_pid <= 0)
            return m_status;
        if (m_in) {
            fprintf(m_in, "quit\n");
            fflush(m_in);
            fclose(m_in);
            m_in = nullptr;
        }
        int st = 0;
        // The peer quits within its engine's close (at most about 2 s): wait
        // for its exit on a process descriptor, kill it after 10 s.
        const int pfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        pollfd pf{pfd, POLLIN, 0};
        if (pfd < 0 || poll(&pf, 1, 10000) != 1)
            kill(m_pid, SIGKILL);
        if (pfd >= 0)
            close(pfd);
        waitpid(m_pid, &st, 0);
        if (m_out) {
            fclose(m_out);
            m_out = nullptr;
        }
        m_pid = -1;
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return m_status;
    }

private:
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
    int m_status = 0;
};

}  // namespace kivtest
