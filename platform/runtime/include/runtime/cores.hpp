// How many CPUs this process may run on: the size of its affinity mask,
// capped by a cgroup v2 CPU quota when one is set (a container, a systemd
// slice). std::thread::hardware_concurrency() counts the machine's CPUs
// instead, so a process confined to two of fifteen (taskset, a container)
// sized its pools and helper threads for fifteen and had them contend for
// two. Read once per process; at least 1. Safe from any thread.
#pragma once

namespace tarnelo::platform::runtime {

unsigned usable_cores();

// Bounds the C library's malloc arenas by the usable cores (two a core, at
// least four, at most sixteen), unless MALLOC_ARENA_MAX already sets them.
// Left alone it makes up to eight a core, one per thread that allocates at
// once, and memory freed in one stays with it: the window's main process
// held hundreds of megabytes free in a hundred arenas after a bulk sync.
// Call at process start, before other threads. The bound set, or 0 when
// the environment's was kept.
unsigned bound_malloc_arenas();

}  // namespace tarnelo::platform::runtime
