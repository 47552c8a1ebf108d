/* A C program over the shared library: two flat instances on loopback. */

#define _XOPEN_SOURCE 700

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tembrix/kivapi.h"

/* Runs two library instances in one process over loopback and drives one through connecting,
   sending bytes, frames and a file, reading options, closing and shutting down. Everything is
   single threaded: a call in main starts something, then pull_until fetches event records for one
   side and take adds each to that side's totals, which main compares with what was sent. Totals
   are not reset between steps, so later waits aim at a count relative to an earlier one. A failed
   check is counted and the run goes on, so one run can report several. */
_Static_assert(sizeof(KivEventCtx) == 42, "KivEventCtx is 42 bytes");
_Static_assert(offsetof(KivEventCtx, buff) == 0, "buff");
_Static_assert(offsetof(KivEventCtx, event) == 8, "event");
_Static_assert(offsetof(KivEventCtx, streamId) == 12, "streamId");
_Static_assert(offsetof(KivEventCtx, streamId2) == 14, "streamId2");
_Static_assert(offsetof(KivEventCtx, desStreamId) == 16, "desStreamId");
_Static_assert(offsetof(KivEventCtx, linkType) == 18, "linkType");
_Static_assert(offsetof(KivEventCtx, linkIndex) == 20, "linkIndex");
_Static_assert(offsetof(KivEventCtx, internalType) == 22, "internalType");
_Static_assert(offsetof(KivEventCtx, p2pIndex) == 24, "p2pIndex");
_Static_assert(offsetof(KivEventCtx, reserved) == 26, "reserved");
_Static_assert(offsetof(KivEventCtx, noUser) == 27, "noUser");
_Static_assert(offsetof(KivEventCtx, linkDirect) == 28, "linkDirect");
_Static_assert(offsetof(KivEventCtx, fileDirect) == 29, "fileDirect");
/* Offset 30 is not a multiple of four, so the record has to be packed; default alignment would
   move a four-byte len to 32 and shift userData with it. */
_Static_assert(offsetof(KivEventCtx, len) == 30, "len");
_Static_assert(offsetof(KivEventCtx, userData) == 34, "userData");
_Static_assert(sizeof(KivBuffItem) == 20, "KivBuffItem is 20 bytes");
/* A pointer at offset 4 likewise holds only for a packed record: 4 + 8 + 8 gives the 20 bytes. */
_Static_assert(offsetof(KivBuffItem, data) == 4, "data");
_Static_assert(offsetof(KivBuffItem, buff) == 12, "buff");

/* Turned into the exit status at the end of main. */
static int failures = 0;
/* Evaluates its condition exactly once, so calls with side effects can stand inside it. The
   do/while wrapper makes it a single statement that needs its semicolon. */
#define CHECK(c)                                                                  \
    do {                                                                          \
        if (!(c)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
            failures++;                                                           \
        }                                                                         \
    } while (0)

/* Both instances are opened with port 0, so the port to connect to is known only by asking the
   instance. The address comes back as raw bytes and the port in network order. */
static int port_of(KivApi* api) {
    unsigned char a[128];
    struct sockaddr_in s;
    KivGetLocalAddr(api, a);
    memcpy(&s, a, sizeof(s));
    return ntohs(s.sin_port);
}

/* What one side has seen. */
typedef struct Side {
    KivApi* api;
    /* Stream of the latest ConnectOK. A further connection overwrites it, so a caller that needs
       an older stream must keep its own copy. */
    unsigned short id;
    int connected, broken;
    /* Has to hold everything received as plain bytes during the run, the 300000-byte block
       included, since len is never rewound. */
    char data[400000];
    size_t len;
    int frames;
    /* Indexed directly by event number, so the file events must stay below 10. */
    int fileEvents[10];
    int fileDir[10];
    int fileInfo;
    int fileInfoDir;
    uint64_t fileInfoTotal;
    /* Filled for the first four frames; later ones would only be counted. */
    int frameVideo[4], frameKey[4], frameExtra[4];
} Side;

/* Consumes one event: updates the totals, reads the payload if there is one and frees the event.
   asFrame must match how the peer sent the data, because both kinds arrive as StreamRead. */
static void take(Side* s, KivEventCtx* e, int asFrame) {
    if (e->event >= KivEvent_FileBegin && e->event <= KivEvent_FileWrite) {
        s->fileEvents[e->event]++;
        s->fileDir[e->event] = e->fileDirect;
        if (e->event == KivEvent_FileDone) {
            char path[256];
            float percent = 0;
            /* Starts at -1 so that a value the call leaves untouched cannot pass for direction 0
               or 1. */
            int dir = -1;
            /* Has to happen before the KivEventFree below, as the lookup is made through the
               event. */
            s->fileInfo = KivGetFileInfo(s->api, e, path, &dir, &percent, &s->fileInfoTotal);
            s->fileInfoDir = dir;
        }
    }
    if (e->event == KivEvent_ConnectOK) {
        s->connected++;
        s->id = e->streamId;
    } else if (e->event == KivEvent_StreamBroken) {
        s->broken++;
    } else if (e->event == KivEvent_StreamRead) {
        if (asFrame) {
            unsigned char buf[256];
            int v = -1, k = -1, x = -1;
            /* The event length covers 8 bytes beyond the payload: the 5-byte "frame" arrives with
               len 13 and the call returns 5. */
            CHECK(KivRecvFrame(e, &v, &k, buf, sizeof(buf), &x) == (int)e->len - 8);
            if (s->frames < 4) {
                s->frameVideo[s->frames] = v;
                s->frameKey[s->frames] = k;
                s->frameExtra[s->frames] = x;
            }
            s->frames++;
        } else if (s->len + e->len <= sizeof(s->data)) {
            CHECK(KivRecv(e, (unsigned char*)s->data + s->len, (int)e->len) == (int)e->len);
            s->len += e->len;
        }
    }
    /* Reached on every path, also for events whose payload was not read, so each fetched event is
       freed once. */
    CHECK(KivEventFree(e) == 0);
}

/* Pulls until *counter reaches target; the limit only guards against a hang. */
static int pull_until(Side* s, const int* icounter, const size_t* scounter, size_t target, int asFrame) {
    uint64_t end = KivGetTick() + 20000;
    KivEventCtx evs[64];
    while ((icounter ? (size_t)*icounter : *scounter) < target) {
        int i, n;
        if (KivGetTick() > end)
            return 0;
        n = KivGetEvent(s->api, evs, 64, 200);
        /* A result of zero or less runs no iteration and the outer loop tries again until the
           limit. */
        for (i = 0; i < n; ++i)
            take(s, &evs[i], asFrame);
    }
    return 1;
}

/* Static storage starts the counters at zero and keeps the two 400000-byte buffers off the stack. */
static Side server, client;

int main(void) {
    static const int modes[4] = {0, 1, 2, 3};
    char expectS[256] = "", expectC[256] = "";
    int m, code, r;
    unsigned char v[64];
    unsigned short id2 = 0, first = 0;
    char* big;

    CHECK(KivGetVer() == 100);
    server.api = KivSocket("127.0.0.1", 0, 4, 2);
    client.api = KivSocket("127.0.0.1", 0, 4, 2);
    CHECK(server.api && client.api);
    if (!server.api || !client.api)
        return 1;

    /* Connect, waiting. */
    CHECK(KivConnect(client.api, "127.0.0.1", port_of(server.api), (const unsigned char*)"hi", 2, 0, 0, 0, 5, 1,
                     &client.id) == 1);
    /* The waiting connect still queues a ConnectOK record, which is consumed here so that later
       counts start from a known value. */
    CHECK(pull_until(&client, &client.connected, NULL, 1, 0));
    CHECK(pull_until(&server, &server.connected, NULL, 1, 0));
    CHECK(KivIsConnected(client.api, client.id) == 1);
    /* Kept because client.id changes with later connections, while this stream is closed near the
       end. */
    first = client.id;
    /* The 2 is the length of the "hi" handed over with the connect. */
    CHECK(KivGetRemoteInitData(server.api, server.id, v) == 2);

    /* Bytes both ways in the send modes (mode 2 closes last). */
    for (m = 0; m < 4; ++m) {
        char a[32], b[32];
        if (modes[m] == 2)
            continue;
        snprintf(a, sizeof(a), "s%d;", modes[m]);
        snprintf(b, sizeof(b), "c%d;", modes[m]);
        CHECK(KivSend(client.api, client.id, (const unsigned char*)a, (int)strlen(a), modes[m]) == (int)strlen(a));
        CHECK(KivSend(server.api, server.id, (const unsigned char*)b, (int)strlen(b), modes[m]) == (int)strlen(b));
        /* The client's text is what the server must receive, so it goes to expectS. After modes 0,
           1 and 3 that is "s0;s1;s3;", 9 bytes. */
        strcat(expectS, a);
        strcat(expectC, b);
        /* Waiting for the running total in each round keeps data of different modes from
           overlapping. */
        CHECK(pull_until(&server, NULL, &server.len, strlen(expectS), 0));
        CHECK(pull_until(&client, NULL, &client.len, strlen(expectC), 0));
    }
    CHECK(server.len == strlen(expectS) && memcmp(server.data, expectS, server.len) == 0);
    CHECK(client.len == strlen(expectC) && memcmp(client.data, expectC, client.len) == 0);

    /* A blocking send. */
    big = malloc(300000);
    memset(big, 'b', 300000);
    /* Nobody pulls the server's events during this call, so it must complete without the receiver
       reading. */
    CHECK(KivBlockSend(client.api, client.id, (const unsigned char*)big, 300000) == 300000);
    CHECK(pull_until(&server, NULL, &server.len, strlen(expectS) + 300000, 0));
    free(big);

    /* A media frame of each kind. */
    {
        /* Columns are video flag, key flag and extra value; the rows cover all four flag
           combinations. */
        static const int kinds[4][3] = {{1, 1, 3}, {1, 0, 1}, {0, 1, 0}, {0, 0, 2}};
        int k;
        for (k = 0; k < 4; ++k) {
            CHECK(KivSendFrame(client.api, client.id, kinds[k][0], kinds[k][1], (const unsigned char*)"frame", 5,
                               kinds[k][2]) == 5);
            /* One frame is in flight at a time, so frame k lands in slot k. */
            CHECK(pull_until(&server, &server.frames, NULL, (size_t)k + 1, 1));
            CHECK(server.frameVideo[k] == kinds[k][0]);
            CHECK(server.frameKey[k] == kinds[k][1]);
            CHECK(server.frameExtra[k] == kinds[k][2]);
        }
    }

    /* A file, to the server's save directory, followed through events 5 to 8. */
    {
        /* Writable arrays, because mkdtemp replaces the XXXXXX in place. */
        char dirIn[] = "/tmp/kivflatcXXXXXX", dirOut[] = "/tmp/kivflatcXXXXXX", src[128], cmd[300];
        FILE* f;
        int i;
        CHECK(mkdtemp(dirIn) != NULL && mkdtemp(dirOut) != NULL);
        snprintf(src, sizeof(src), "%s/file.bin", dirOut);
        f = fopen(src, "wb");
        CHECK(f != NULL);
        if (f) {
            for (i = 0; i < 100000; ++i)
                fputc(i & 0xff, f);
            fclose(f);
        }
        CHECK(KivSetSaveFileDir(server.api, dirIn) == 0);
        /* The directory applies to streams that connect afterwards. */
        CHECK(KivConnect(client.api, "127.0.0.1", port_of(server.api), NULL, 0, 0, 0, 0, 5, 1, &id2) == 1);
        /* The target is computed before the call, and the server has not been pulled since the
           connect, so the new stream is not yet in the count. */
        CHECK(pull_until(&server, &server.connected, NULL, (size_t)server.connected + 1, 0));
        CHECK(KivSendFile(client.api, id2, src) == 0);
        CHECK(pull_until(&client, &client.fileEvents[KivEvent_FileDone], NULL, 1, 0));
        CHECK(pull_until(&server, &server.fileEvents[KivEvent_FileDone], NULL, 1, 0));
        CHECK(client.fileEvents[KivEvent_FileBegin] == 1 && client.fileDir[KivEvent_FileBegin] == 1);
        CHECK(server.fileEvents[KivEvent_FileBegin] == 1 && server.fileDir[KivEvent_FileBegin] == 0);
        /* The sending side reports progress as FileWrite with direction 1, the receiving side as
           FileRead with direction 0. */
        CHECK(client.fileEvents[KivEvent_FileWrite] > 0 && client.fileDir[KivEvent_FileWrite] == 1);
        CHECK(server.fileEvents[KivEvent_FileRead] > 0 && server.fileDir[KivEvent_FileRead] == 0);
        CHECK(client.fileInfo == 1 && client.fileInfoDir == 1 && client.fileInfoTotal == 100000);
        CHECK(server.fileInfo == 1 && server.fileInfoDir == 0 && server.fileInfoTotal == 100000);
        CHECK(KivClose(client.api, id2) == 0);
        CHECK(pull_until(&server, &server.broken, NULL, (size_t)server.broken + 1, 0));
        snprintf(cmd, sizeof(cmd), "rm -rf %s %s", dirIn, dirOut);
        CHECK(system(cmd) == 0);
    }

    /* Options 0 to 15. */
    CHECK(KivGetOption(client.api, client.id, 0, v, 3) == -1);
    for (code = 0; code <= 14; ++code) {
        memset(v, 0, sizeof(v));
        /* This code takes an input value in the buffer; the others are called with it zeroed. */
        if (code == 14) {
            int t = 20;
            memcpy(v, &t, 4);
        }
        r = KivGetOption(client.api, client.id, code, v, 8);
        CHECK(r == 0);
    }
    CHECK(KivGetOption(client.api, client.id, 15, v, 0) == 0);

    /* Connect without waiting: the outcome comes as a record. */
    {
        /* Taken before anything is started, so the two closes below can be awaited as sb + 1 and
           sb + 2. */
        int cc = client.connected, sc = server.connected, sb = server.broken;
        CHECK(KivConnect(client.api, "127.0.0.1", port_of(server.api), NULL, 0, 0, 0, 0, 5, 0, NULL) == 0);
        CHECK(pull_until(&client, &client.connected, NULL, (size_t)cc + 1, 0));
        CHECK(pull_until(&server, &server.connected, NULL, (size_t)sc + 1, 0));
        /* No id pointer was passed, so the stream is known only from the ConnectOK record. */
        id2 = client.id;

        /* Mode 2 sends, then closes: the peer hears broken. */
        CHECK(KivSend(client.api, id2, (const unsigned char*)"bye", 3, 2) == 3);
        CHECK(pull_until(&server, &server.broken, NULL, (size_t)sb + 1, 0));

        /* Close the first stream: the peer hears broken. */
        CHECK(KivClose(client.api, first) == 0);
        CHECK(pull_until(&server, &server.broken, NULL, (size_t)sb + 2, 0));
    }

    /* Shut down with records queued and a stream still connected. */
    CHECK(KivConnect(client.api, "127.0.0.1", port_of(server.api), NULL, 0, 0, 0, 0, 5, 1, &id2) == 1);
    CHECK(KivSend(client.api, id2, (const unsigned char*)"left", 4, 0) == 4);
    /* Nothing is pulled after the last connect, so its records are still waiting when the
       instances go down. */
    KivShutDown(server.api);
    KivShutDown(client.api);
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("flat c program ok\n");
    return 0;
}
