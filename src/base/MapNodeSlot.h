#pragma once
// Map nodes live inside pooled packet buffers (their carriers): the
// carrier's data begin with a 16-byte header whose first word holds the
// carrier's pointer, and the node follows, 16-byte aligned. All hash-map
// instances share one free list of such nodes (g_mapnode_epoch_ring), so a
// recycled node is checked against the size its new user needs.

#include <atomic>
#include <cstdint>

constexpr int kMapNodeHeader = 16;
constexpr uintptr_t kMapNodeAlign = 16;

// Number of carriers taken from the buffer pool for map nodes.
extern std::atomic<int64_t> g_kiv_mapnode_carve_count;

// A node of n bytes in a fresh carrier; null for n <= 0 or without a buffer.
void* MapNodeSlotAlloc(int n);
// The node when its carrier holds at least n bytes from the node on; else
// the carrier goes back to the buffer pool and null comes back.
void* MapNodeSlotVerify(void* node, int n);
// The free list's release callback: drops the carrier's reference.
void MapNodeSlotRelease(void* node);

// A node of n bytes: from the free list when one fits, else carved.
void* MapNodeTake(int n);
// Parks a node whose contents are destroyed. With pool bypass (debug
// builds) the carrier is released at once so the sanitizer sees late uses.
void MapNodeGiveBack(void* node);
