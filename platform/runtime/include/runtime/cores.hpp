// How many CPUs this process may run on: the size of its affinity mask,
// capped by a cgroup v2 CPU quota when one is set (a container, a systemd
// slice). std::thread::hardware_concurrency() counts the machine's CPUs
// instead, so a process confined to two of fifteen (taskset, a container)
// sized its pools and helper threads for fifteen and had them contend for
// two. Read once per process; at least 1. Safe from any thread.
#pragma once

namespace tarnelo::platform::runtime {

unsigned usable_cores();

}  // namespace tarnelo::platform::runtime
