/* A C application built against the installed library only: one flat
 * instance, a list round trip and a pull on an idle instance. */

#include <stdio.h>
#include <string.h>

#include "tembrix/kivapi.h"

_Static_assert(sizeof(KivEventCtx) == 42, "KivEventCtx is 42 bytes");
_Static_assert(sizeof(KivBuffItem) == 20, "KivBuffItem is 20 bytes");

int main(void) {
    KivApi* api;
    KivEventCtx ev;
    KivBuffItem item;
    IKivFifoList* list;
    if (KivGetVer() != 100) {
        puts("flat interface version");
        return 1;
    }
    list = KivListCreate();
    KivListAddBuff(list, (const unsigned char*)"abc", 3);
    if (KivListGetBuff(list, &item) != 0 || item.len != 3 || memcmp(item.data, "abc", 3) != 0) {
        puts("list round trip failed");
        return 1;
    }
    KivBuffDestroy(&item);
    KivListDestroy(list);
    api = KivSocket("127.0.0.1", 0, 2, 2);
    if (!api || KivGetEvent(api, &ev, 1, 1) != 0) {
        puts("instance failed");
        return 1;
    }
    KivShutDown(api);
    puts("consumer ok: flat interface from C");
    return 0;
}
