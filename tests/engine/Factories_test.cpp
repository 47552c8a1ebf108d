// The public factories as an application meets them: what each starts of the
// process services before its first object, which ones report a failure by
// null (and leave nothing behind then), and the engine count across two
// engines. A fresh process is needed to see what a factory starts: those
// cases run in child processes.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "engine/KivInit.h"
#include "io/kiv_thread_pool.h"
#include "support/DescriptorLimit.h"
#include "support/LogCapture.h"
#include "tembrix/IKivBuff.h"
#include "tembrix/IKivConnectSession.h"
#include "tembrix/IKivFifoList.h"
#include "tembrix/IKivFile.h"
#include "tembrix/IKivLock.h"
#include "tembrix/IKivMap.h"
#include "tembrix/IKivPing.h"
#include "tembrix/IKivPoller.h"
#include "tembrix/IKivRef.h"
#include "tembrix/IKivThread.h"
#include "tembrix/IKivThreadPool.h"
#include "tembrix/IKivTime.h"
#include "tembrix/IKivTools.h"
#include "tembrix/ITCPInOutPin.h"
#include "tembrix/ITembrix.h"
#include "tembrix/IUDPInOutPin.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

// Runs a factory, uses its object briefly and releases it; false with the
// reason in *why when it misbehaved.
struct FactoryCase {
    const char* name;
    std::function<bool(std::string* why)> run;
};

// What a child reports: the process services that are running.
std::string Services() {
    CKivInit* init = GetKivInitInstance();
    return "lazy=" + std::to_string(init->LazyServicesStarted()) +
           " reclaim=" + std::to_string(init->ReclaimShardRegistered()) +
           " memThreads=" + std::to_string(kiv_thread_pool_thread_count(KIV_ROLE_MEM)) +
           " sender=" + std::to_string(init->SenderStarted()) +
           " senderRunning=" + std::to_string(init->m_SendEngine.IsRunning());
}
const char* const kNothingStarted = "lazy=0 reclaim=0 memThreads=0 sender=0 senderRunning=0";
const char* const kStepAOnly = "lazy=1 reclaim=1 memThreads=1 sender=0 senderRunning=0";

[[noreturn]] void ChildFail(const std::string& what) {
    fprintf(stderr, "child: %s\n", what.c_str());
    exit(1);
}

bool Fail(std::string* why, const std::string& what) {
    *why = what;
    return false;
}

// The factories with nothing to do before they build: each works in a
// process without any engine and starts neither the reclamation tick nor
// the sender. The objects not in this build yet come back null.
const FactoryCase kNoPreparation[] = {
    {"CreateKivBuff",
     [](std::string* why) {
         IKivBuff* b = CreateKivBuff(100);
         if (!b)
             return Fail(why, "null");
         b->Destroy();
         return true;
     }},
    {"CreateKivLock",
     [](std::string* why) {
         IKivLock* l = CreateKivLock();
         if (!l)
             return Fail(why, "null");
         // Recursive from the start.
         const bool ok = l->Lock() == 0 && l->Lock() == 0 && l->Unlock() == 0 && l->Unlock() == 0;
         l->Destroy();
         return ok || Fail(why, "not a recursive lock");
     }},
    {"CreateKivEvent",
     [](std::string* why) {
         IKivEvent* e = CreateKivEvent();
         if (!e)
             return Fail(why, "null");
         const bool unset = e->Wait(0) == 0;
         e->SetEvent();
         const bool set = e->Wait(0) == 1;
         e->Destroy();
         return (unset && set) || Fail(why, "not an unset event that a signal wakes");
     }},
    {"CreateKivThread",
     [](std::string* why) {
         IKivThread* t = CreateKivThread();
         if (!t)
             return Fail(why, "null");
         const bool idle = t->IsAllExit() == 1;
         t->Destroy();
         return idle || Fail(why, "started");
     }},
    {"CreateKivTime",
     [](std::string* why) {
         IKivTime* t = CreateKivTime();
         if (!t)
             return Fail(why, "null");
         const uint64_t a = t->GetTickCount();
         const bool ok = t->GetTickCount() >= a;
         t->Destroy();
         return ok || Fail(why, "clock went back");
     }},
    {"CreateKivRef",
     [](std::string* why) {
         IKivRef* r = CreateKivRef();
         if (!r)
             return Fail(why, "null");
         // From a count of 0: one reference, and its release deletes.
         const int64_t first = r->AddRef();
         const int64_t last = r->Release();
         return (first == 1 && last == 0) ||
                Fail(why, "counts " + std::to_string(first) + ", " + std::to_string(last) + " instead of 1, 0");
     }},
    {"CreateKivPing",
     [](std::string* why) {
         IKivPing* p = CreateKivPing();
         if (!p)
             return Fail(why, "null");
         const bool unanswered = p->GetPingValue() == -1;
         p->Destroy();
         return unanswered || Fail(why, "an answer before any probe");
     }},
    {"CreateKivFile",
     [](std::string* why) {
         IKivFile* f = CreateKivFile();
         if (!f)
             return Fail(why, "null");
         const bool closed = f->IsOpen() == 0;
         f->Destroy();
         return closed || Fail(why, "open");
     }},
    {"GetKivRefInstance",
     [](std::string* why) {
         CRef* r = GetKivRefInstance();
         return (r && r == GetKivRefInstance()) || Fail(why, "not one object");
     }},
    {"GetKivTools", [](std::string* why) { return GetKivTools() != nullptr || Fail(why, "null"); }},
    {"GetKivGlobalCfg",
     [](std::string* why) {
         KivGlobalCfg* c = GetKivGlobalCfg();
         return (c && c->alive == 1 && c->datagramSize == 1300) || Fail(why, "no defaults");
     }},
    {"CreateConnectSession",
     [](std::string* why) {
         IKivConnectSession* s = CreateConnectSession();
         if (!s)
             return Fail(why, "null");
         const bool empty = s->GetSessionCount() == 0;
         s->Destroy();
         return empty || Fail(why, "not empty");
     }},
};

TEST(Factories, ThoseWithNothingToPrepareStartNoProcessService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (Services() != kNothingStarted)
                ChildFail("services before any factory: " + Services());
            for (const FactoryCase& c : kNoPreparation) {
                std::string why;
                if (!c.run(&why))
                    ChildFail(std::string(c.name) + ": " + why);
                if (Services() != kNothingStarted)
                    ChildFail(std::string(c.name) + " started " + Services());
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The tool factories with work of their own start the loss table and the
// reclamation tick (step A) before their first object, never the sender.
const FactoryCase kStepA[] = {
    {"CreateKivList",
     [](std::string* why) {
         IKivFifoList* l = CreateKivList();
         if (!l)
             return Fail(why, "null");
         l->Destroy();
         return true;
     }},
    {"CreateKivLongMap",
     [](std::string* why) {
         IKivLongMap* m = CreateKivLongMap(8);
         if (!m)
             return Fail(why, "null");
         m->Destroy();
         return true;
     }},
    {"CreateKivPoller",
     [](std::string* why) {
         IKivPoller* p = CreateKivPoller(nullptr);
         if (!p)
             return Fail(why, "null");
         p->Destroy();
         return true;
     }},
    {"CreateKivThreadPool",
     [](std::string* why) {
         IKivThreadPool* p = CreateKivThreadPool(1, "fact-", 0);
         if (!p)
             return Fail(why, "null");
         p->Destroy();
         return true;
     }},
};

TEST(Factories, ToolsWithWorkOfTheirOwnStartTheReclamationTickButNotTheSender) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const FactoryCase& c : kStepA) {
        EXPECT_EXIT(
            {
                if (Services() != kNothingStarted)
                    ChildFail("services before the factory: " + Services());
                std::string why;
                if (!c.run(&why))
                    ChildFail(why);
                if (Services() != kStepAOnly)
                    ChildFail("services after it: " + Services());
                exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

// A poller without its poller, a pool without threads: null, and nothing of
// the half-built object stays. No thread count yields a pool without threads
// (counts below 1 take the default), so descriptor exhaustion denies the
// poller's epoll set and the workers' wake-up events. An event without its
// eventfd is refused the same way.
TEST(Factories, ObjectsThatCannotBeSetUpComeBackNullAndLeaveNothing) {
    if (const char* why = kivtest::ExhaustionUnsupported())
        GTEST_SKIP() << "descriptor exhaustion: " << why;
    KivStartLazyServices();
    // Whatever starts with a process's first threads (a sanitizer runtime's
    // helper thread among them) is running before the count is taken.
    IKivThreadPool* warm = CreateKivThreadPool(1, "warm-", 0);
    ASSERT_NE(warm, nullptr);
    warm->Destroy();
    const int threads = kivtest::ThreadCount();
    const size_t fds = kivtest::OpenDescriptors().size();
    IKivPoller* poller = reinterpret_cast<IKivPoller*>(1);
    IKivThreadPool* pool = reinterpret_cast<IKivThreadPool*>(1);
    IKivThreadPool* defaultPool = reinterpret_cast<IKivThreadPool*>(1);
    IKivEvent* event = reinterpret_cast<IKivEvent*>(1);
    {
        kivtest::DescriptorsExhausted ex;
        ASSERT_TRUE(ex.Ok()) << "could not exhaust the descriptors";
        poller = CreateKivPoller("no-fds");
        pool = CreateKivThreadPool(3, "no-fds-", 0);
        defaultPool = CreateKivThreadPool(0, nullptr, 0);
        event = CreateKivEvent();
    }
    EXPECT_EQ(poller, nullptr);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(defaultPool, nullptr);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(kivtest::ThreadCount(), threads);
    EXPECT_EQ(kivtest::OpenDescriptors().size(), fds);
    // With descriptors again the same calls build working objects.
    IKivThreadPool* p = CreateKivThreadPool(3, "fds-", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetThreadCount(), 3);
    p->Destroy();
    EXPECT_EQ(kivtest::ThreadCount(), threads);
}

// Two engines one after the other: the count goes 1, 2, 3 and back, and
// only the Destroy that leaves no engine reports the last one.
TEST(Factories, OnlyTheLastEngineDestroyReportsTheLastEngine) {
    LogCapture log;
    CRef* count = GetKivRefInstance();
    ASSERT_EQ(count->GetRef(), 1) << "an engine of an earlier test is still alive";
    ITembrix* a = CreateTembrix();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(count->GetRef(), 2);
    ITembrix* b = CreateTembrix();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(count->GetRef(), 3);
    EXPECT_EQ(a->Create("127.0.0.1", 0), 1);
    EXPECT_EQ(b->Create("127.0.0.1", 0), 1);

    const char* const kLast = "About to delete this (CTembrixImp)";
    const char* const kNotLast = "*** Kiv1 Internal KIVBUFF COUNT";
    log.Clear();
    a->Destroy();
    EXPECT_EQ(count->GetRef(), 2);
    EXPECT_EQ(log.Count(kLast), 0);
    EXPECT_EQ(log.Count(kNotLast), 1);
    log.Clear();
    b->Destroy();
    EXPECT_EQ(count->GetRef(), 1);
    EXPECT_EQ(log.Count(kLast), 1);
    EXPECT_EQ(log.Count(kNotLast), 0);
}

}  // namespace
