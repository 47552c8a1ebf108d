/* The simple channel from C.
 *
 *   simple_channel                  a server and a client in one process
 *                                   exchange one message each, then exit
 *   simple_channel server PORT      echoes what its newest peer sends
 *   simple_channel client HOST PORT sends each line of standard input
 */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tembrix/kivapi.h"

/* Runs an echo server, a line-sending client, or both in one process, depending on the arguments.
   Each role opens a channel with the same connect and break handlers and its own data handler. The
   handlers report progress to main through two counters guarded by one lock, and in the combined
   run main waits on them before it sends and before it closes the channels. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int connects, replies;
static KivChannel* echo_server;

static void on_connected(KivChannel* ch) {
    (void)ch;
    pthread_mutex_lock(&lock);
    connects++;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void on_broken(KivChannel* ch) {
    (void)ch;
    printf("peer gone\n");
}

/* Server: send the bytes back. */
static void on_server_data(KivChannel* ch, const unsigned char* data, uint64_t len) {
    /* Replies on the channel that delivered the bytes, so the handler needs no access to
       echo_server. */
    KivChannelSendData(ch, data, (int)len, 0);
}

/* Client: print the echo. */
static void on_client_data(KivChannel* ch, const unsigned char* data, uint64_t len) {
    (void)ch;
    /* The precision bounds the print because the payload carries its length and need not end in a
       zero byte. */
    printf("echo: %.*s\n", (int)len, (const char*)data);
    pthread_mutex_lock(&lock);
    replies++;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static KivChannelCallbacks callbacks(void (*data)(KivChannel*, const unsigned char*, uint64_t)) {
    KivChannelCallbacks cb;
    /* Zeroing first leaves every member not set below null or zero instead of stack garbage. */
    memset(&cb, 0, sizeof(cb));
    cb.onConnected = on_connected;
    cb.onBroken = on_broken;
    cb.onData = data;
    cb.connectFlags = 1; /* reconnect automatically */
    return cb;
}

static int wait_for(int* counter, int target) {
    int ok;
    pthread_mutex_lock(&lock);
    /* Both counters share one condition, so a wakeup may be for the other one or spurious; hence
       the loop. An event counted before the call is not lost, since the counter keeps it. */
    while (*counter < target)
        pthread_cond_wait(&changed, &lock);
    ok = *counter >= target;
    pthread_mutex_unlock(&lock);
    return ok;
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "server") == 0) {
        echo_server = KivChannelInit(1, "0.0.0.0", atoi(argv[2]), NULL, 0, callbacks(on_server_data));
        if (!echo_server) {
            fprintf(stderr, "cannot bind port %s\n", argv[2]);
            return 1;
        }
        printf("echo server on port %s; Ctrl-C ends it\n", argv[2]);
        for (;;)
            KivApiSleep(1000);
    }
    if (argc >= 4 && strcmp(argv[1], "client") == 0) {
        char line[1024];
        KivChannel* ch = KivChannelInit(0, "0.0.0.0", 0, argv[2], atoi(argv[3]), callbacks(on_client_data));
        if (!ch)
            return 1;
        /* A line over 1023 characters arrives in pieces, each sent separately; "hi" plus newline
           sends 2 bytes. */
        while (fgets(line, sizeof(line), stdin))
            if (KivChannelSendData(ch, (const unsigned char*)line, (int)strcspn(line, "\n"), 0) < 0)
                fprintf(stderr, "not connected yet\n");
        KivChannelUninit(ch);
        return 0;
    }
    /* Both ends in one process, on loopback port 47000. */
    KivLogEnable(0);
    echo_server = KivChannelInit(1, "127.0.0.1", 47000, NULL, 0, callbacks(on_server_data));
    if (!echo_server) {
        fprintf(stderr, "cannot bind 127.0.0.1:47000\n");
        return 1;
    }
    {
        KivChannel* client = KivChannelInit(0, "127.0.0.1", 0, "127.0.0.1", 47000, callbacks(on_client_data));
        const char* text = "hello over the simple channel";
        if (!client)
            return 1;
        /* Both ends use on_connected, so one link counts twice, once per side. */
        wait_for(&connects, 2);
        if (KivChannelSendData(client, (const unsigned char*)text, (int)strlen(text), 0) != (int)strlen(text)) {
            fprintf(stderr, "send failed\n");
            return 1;
        }
        wait_for(&replies, 1);
        KivChannelUninit(client);
    }
    KivChannelUninit(echo_server);
    printf("simple channel ok\n");
    return 0;
}
