#pragma once
// Captures every DebugStr line while in scope (message part only, without
// the "kiv =->> [time] " prefix). Thread-safe; one capture at a time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/DebugStr.h"

class LogCapture {
public:
    LogCapture() {
        Clear();
        KivSetLogCallback(&OnLine);
    }
    ~LogCapture() { KivSetLogCallback(nullptr); }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(Mutex());
        return Store();
    }
    void Clear() {
        std::lock_guard<std::mutex> g(Mutex());
        Store().clear();
    }
    // Lines containing needle.
    int Count(const std::string& needle) {
        int n = 0;
        for (const std::string& l : Lines())
            if (l.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    // Waits until a line containing needle was logged. The limit only guards
    // against a hang when the line never comes.
    bool WaitFor(const std::string& needle, int limit_ms = 20000) {
        return WaitLines(
            [&](const std::vector<std::string>& lines) {
                for (const std::string& l : lines)
                    if (l.find(needle) != std::string::npos)
                        return true;
                return false;
            },
            limit_ms);
    }
    // Waits, woken by every new line, until pred holds for the lines so far.
    template <class P>
    bool WaitLines(P pred, int limit_ms = 20000) {
        std::unique_lock<std::mutex> g(Mutex());
        return Cond().wait_for(g, std::chrono::milliseconds(limit_ms), [&] { return pred(Store()); });
    }

private:
    static void OnLine(const char* line) {
        std::string s(line);
        auto pos = s.find("] ");
        if (pos != std::string::npos)
            s = s.substr(pos + 2);
        // Notified under the lock: a waiter cannot return (and the process end)
        // while this thread still touches the condition variable.
        std::lock_guard<std::mutex> g(Mutex());
        Store().push_back(s);
        Cond().notify_all();
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& Cond() {
        static std::condition_variable c;
        return c;
    }
    static std::vector<std::string>& Store() {
        static std::vector<std::string> v;
        return v;
    }
};
