// A VFS over SQLite's own "unix" one that allocates the shared-memory index
// (the "-shm" file of a WAL database) whole before SQLite writes into it.
//
// SQLite grows that file by writing one byte at the end of every 4 KiB page
// and then maps it. On a file system with smaller blocks (ext4 picks 1 KiB
// below 512 MB) the rest of each page stays a hole, and so does a file left
// by a killed process; a store into a hole of the map on a full disk ends the
// process with SIGBUS. Allocating the mapped length first turns that into
// "database or disk is full", answered where the statement runs.
#include "whole_shm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tarnelo::platform::sqlite {

namespace {

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

struct ShimFile {
  sqlite3_file base;  // must come first: SQLite sees this
  const char* name;   // the database's full path (SQLite keeps it alive while open)
  bool main_db;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

// A descriptor this process already holds on the -shm file (SQLite's own),
// open for writing; -1 when there is none. The file is never opened a second
// time here: closing any descriptor of a file drops every POSIX lock the
// process holds on it, SQLite's locks on the index among them, and another
// process could then take the index for its own and truncate it under this
// one's map.
int shm_descriptor(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0 || !S_ISREG(want.st_mode)) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Allocates the -shm file's blocks up to `wanted` bytes (at least its present
// length). A file this process holds only for reading is left alone: SQLite
// then maps it read-only and never stores into it.
int allocate_shm(const char* db_path, sqlite3_int64 wanted) {
  if (!db_path) return SQLITE_OK;
  const int fd = shm_descriptor(std::string(db_path) + "-shm");
  if (fd < 0) return SQLITE_OK;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SQLITE_OK;
  const off_t length = std::max<off_t>(st.st_size, static_cast<off_t>(wanted));
  // fallocate itself, not posix_fallocate: where a file system has no
  // fallocate, the library's stand-in writes zero bytes into the file,
  // which could overwrite what another process has just stored there.
  // Such a file system keeps SQLite's own way of growing it.
  if (length > 0 && ::fallocate(fd, 0, 0, length) != 0) {
    const int err = errno;
    if (err == ENOSPC || err == EDQUOT) return SQLITE_FULL;
    if (err != EOPNOTSUPP && err != EINVAL && err != EROFS && err != EBADF) return SQLITE_IOERR_SHMSIZE;
  }
  return SQLITE_OK;
}

int x_close(sqlite3_file* f) {
  return shim(f)->real()->pMethods ? shim(f)->real()->pMethods->xClose(shim(f)->real()) : SQLITE_OK;
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return shim(f)->real()->pMethods->xRead(shim(f)->real(), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return shim(f)->real()->pMethods->xWrite(shim(f)->real(), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 s) { return shim(f)->real()->pMethods->xTruncate(shim(f)->real(), s); }
int x_sync(sqlite3_file* f, int fl) { return shim(f)->real()->pMethods->xSync(shim(f)->real(), fl); }
int x_file_size(sqlite3_file* f, sqlite3_int64* s) { return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), s); }
int x_lock(sqlite3_file* f, int l) { return shim(f)->real()->pMethods->xLock(shim(f)->real(), l); }
int x_unlock(sqlite3_file* f, int l) { return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), l); }
int x_check_reserved(sqlite3_file* f, int* r) { return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), r); }
int x_file_control(sqlite3_file* f, int op, void* a) { return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, a); }
int x_sector_size(sqlite3_file* f) { return shim(f)->real()->pMethods->xSectorSize(shim(f)->real()); }
int x_device_characteristics(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}
int x_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
  ShimFile* s = shim(f);
  // After SQLite's own growing and mapping, before anything stores into the
  // map: the holes it left, and those of a file left by a killed process.
  const sqlite3_int64 wanted = extend ? static_cast<sqlite3_int64>(page + 1) * page_size : 0;
  int rc = s->real()->pMethods->xShmMap(s->real(), page, page_size, extend, out);
  // SQLite's own growing calls a full disk an I/O error, which reads like
  // failing hardware: a disk without room for the index says it is full.
  if (rc == SQLITE_IOERR_SHMSIZE && allocate_shm(s->name, wanted) == SQLITE_FULL) return SQLITE_FULL;
  if (rc != SQLITE_OK) return rc;
  if (int full = allocate_shm(s->name, wanted); full != SQLITE_OK) {
    *out = nullptr;
    return full;
  }
  return SQLITE_OK;
}
int x_shm_lock(sqlite3_file* f, int o, int n, int fl) { return shim(f)->real()->pMethods->xShmLock(shim(f)->real(), o, n, fl); }
void x_shm_barrier(sqlite3_file* f) { shim(f)->real()->pMethods->xShmBarrier(shim(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int del) { return shim(f)->real()->pMethods->xShmUnmap(shim(f)->real(), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return shim(f)->real()->pMethods->xFetch(shim(f)->real(), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return shim(f)->real()->pMethods->xUnfetch(shim(f)->real(), o, p); }

// Two method tables: SQLite decides what a file can do by the version and
// the members present, so a file whose real methods lack shared memory (a
// journal, a temporary file) gets the table without it.
const sqlite3_io_methods kWithShm = {3,           x_close,        x_read,       x_write,        x_truncate,
                                     x_sync,      x_file_size,    x_lock,       x_unlock,       x_check_reserved,
                                     x_file_control, x_sector_size, x_device_characteristics, x_shm_map,
                                     x_shm_lock,  x_shm_barrier,  x_shm_unmap,  x_fetch,        x_unfetch};
const sqlite3_io_methods kPlain = {1,      x_close,     x_read,   x_write,          x_truncate,    x_sync,
                                   x_file_size, x_lock, x_unlock, x_check_reserved, x_file_control, x_sector_size,
                                   x_device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  ShimFile* s = shim(f);
  s->base.pMethods = nullptr;
  s->name = name;
  s->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  std::memset(s->real(), 0, static_cast<std::size_t>(g_base->szOsFile));
  int rc = g_base->xOpen(g_base, name, s->real(), flags, out_flags);
  // A real file with methods is closed through ours, whether or not it opened.
  if (const sqlite3_io_methods* m = s->real()->pMethods)
    s->base.pMethods = (s->main_db && m->iVersion >= 3 && m->xShmMap) ? &kWithShm : &kPlain;
  return rc;
}

// Everything else is the base VFS's own.
int x_delete(sqlite3_vfs*, const char* n, int d) { return g_base->xDelete(g_base, n, d); }
int x_access(sqlite3_vfs*, const char* n, int fl, int* r) { return g_base->xAccess(g_base, n, fl, r); }
int x_full_pathname(sqlite3_vfs*, const char* n, int size, char* out) { return g_base->xFullPathname(g_base, n, size, out); }
void* x_dl_open(sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); }
void x_dl_error(sqlite3_vfs*, int n, char* m) { g_base->xDlError(g_base, n, m); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* s))(void) { return g_base->xDlSym(g_base, h, s); }
void x_dl_close(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int x_current_time(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }
int x_get_last_error(sqlite3_vfs*, int n, char* m) { return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, m) : 0; }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* t) { return g_base->xCurrentTimeInt64(g_base, t); }

}  // namespace

bool use_whole_shm_vfs() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find("unix");
    if (!g_base || g_base->iVersion < 2) return;
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = "unix-whole-shm";
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_get_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time_int64;
    ok = sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
  });
  return ok;
}

}  // namespace tarnelo::platform::sqlite
