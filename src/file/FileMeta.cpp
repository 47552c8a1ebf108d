/*
 * Keeps the resume checkpoint of a partly received file in a two-slot meta file. A caller fills a
 * slot, seals it and saves it at the place its generation picks, so consecutive generations
 * alternate and a write cut short spoils just the slot it was going to. Loading checks both slots
 * and hands back the newer valid one.
 */
#include "file/FileMeta.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/Crc32.h"
#include "base/DebugStr.h"
#include "file/FilePath.h"

void KivMetaSeal(KivFileMetaSlot* slot) {
    slot->magic = kMetaMagic;
    slot->version = kMetaVersion;
    slot->slotCrc = KivCrc32(slot, kMetaCrcCovered);
}

int KivMetaSlotRead(const unsigned char* p, int n, KivFileMetaSlot* out, bool* crcBad) {
    if (crcBad)
        *crcBad = false;
    if (!p || n < kMetaSlotSize)
        return 0;
    KivFileMetaSlot s;
    memcpy(&s, p, sizeof s);
    if (s.magic != kMetaMagic || s.version != kMetaVersion)
        return 0;
    // The sum is taken over the raw bytes 0 to 43, the range the seal covers, so slotCrc stays out
    // of its own sum.
    if (KivCrc32(p, kMetaCrcCovered) != s.slotCrc) {
        if (crcBad)
            *crcBad = true;
        return 0;
    }
    if (out)
        *out = s;
    return 1;
}

int SaveMetaFile(int dirfd, const char* leaf, const char* shown, const KivFileMetaSlot& slot) {
    const int fd = KivOpenRegularAt(dirfd, leaf, O_RDWR | O_CREAT);
    if (fd < 0) {
        DebugStr("SaveMetaFile create %s faild\n", shown);
        return 0;
    }
    const ssize_t n = pwrite(fd, &slot, sizeof slot, KivMetaSlotOffset(slot.generation));
    close(fd);
    if (n != static_cast<ssize_t>(sizeof slot)) {
        DebugStr("SaveMetaFile write %s faild\n", shown);
        return 0;
    }
    return 1;
}

int LoadMetaFile(int dirfd, const char* leaf, KivFileMetaSlot* out) {
    const int fd = KivOpenRegularAt(dirfd, leaf, O_RDONLY);
    if (fd < 0)
        return 0;
    unsigned char buf[kMetaFileSize];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    KivFileMetaSlot s[2];
    int valid[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // A short file leaves less for the second slot: 60 bytes read give 60 for slot 0 and 12
        // for slot 1, which is refused. A failed read gives -1 and refuses both.
        const int have = static_cast<int>(n) - i * kMetaSlotSize;
        bool bad = false;
        valid[i] = KivMetaSlotRead(buf + i * kMetaSlotSize, have, &s[i], &bad);
        if (bad)
            DebugStr("LoadMetaFile slot%d crc mismatch\n", i);
    }
    int take = -1;
    if (valid[0] && valid[1])
        take = s[1].generation > s[0].generation ? 1 : 0;
    else if (valid[0])
        take = 0;
    else if (valid[1])
        take = 1;
    if (take < 0)
        return 0;
    if (out)
        *out = s[take];
    return 1;
}

void DeleteMetaFile(int dirfd, const char* leaf) {
    if (!leaf || !*leaf || dirfd < 0)
        return;
    unlinkat(dirfd, leaf, 0);
}
