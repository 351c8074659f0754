#include "hostenv/encryption_probe.h"

#include <sqlite3.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "disk_names.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace hostenv {

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

bool keptInSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
  case '-':
  case '.':
  case '_':
  case '~':
  case '$':
  case '&':
  case '+':
  case ':':
  case '=':
  case '@': return true;
  default: return false;
  }
}

Error sqliteError(sqlite3* db) {
  return Error(sqlite3_errmsg(db));
}

// A VFS that can only read: every file is opened read-only and never created, nothing is
// deleted, and the WAL index lives in this process's memory instead of a -shm file beside the
// database. SQLite would otherwise create kuv.db-wal and kuv.db-shm in the data directory to
// read a WAL-mode database, even through a read-only connection. Reading with a private index
// is sound here because the host application is not running: no other process writes the WAL.
struct ReadOnlyFile {
  sqlite3_file base;
  sqlite3_file* real;      // the default VFS's file, in the bytes right after this one
  std::vector<void*>* shm; // the WAL index's regions, made on first use
};

sqlite3_vfs* defaultVfs() {
  static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs;
}

sqlite3_file* realOf(sqlite3_file* f) {
  return reinterpret_cast<ReadOnlyFile*>(f)->real;
}

void freeShm(ReadOnlyFile* f) {
  if (!f->shm) return;
  for (void* region : *f->shm) std::free(region);
  delete f->shm;
  f->shm = nullptr;
}

int roClose(sqlite3_file* f) {
  auto* ro = reinterpret_cast<ReadOnlyFile*>(f);
  freeShm(ro);
  return ro->real->pMethods ? ro->real->pMethods->xClose(ro->real) : SQLITE_OK;
}
int roRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return realOf(f)->pMethods->xRead(realOf(f), buf, n, off);
}
int roWrite(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}
int roTruncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}
int roSync(sqlite3_file*, int) {
  return SQLITE_OK; // nothing was written
}
int roFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int roLock(sqlite3_file* f, int level) {
  return realOf(f)->pMethods->xLock(realOf(f), level);
}
int roUnlock(sqlite3_file* f, int level) {
  return realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int roCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int roFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int roSectorSize(sqlite3_file* f) {
  return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int roDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int roShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto* ro = reinterpret_cast<ReadOnlyFile*>(f);
  *out = nullptr;
  if (!ro->shm) ro->shm = new std::vector<void*>();
  std::vector<void*>& regions = *ro->shm;
  if (static_cast<size_t>(region) >= regions.size()) {
    if (!extend) return SQLITE_OK;
    while (regions.size() <= static_cast<size_t>(region)) {
      void* mem = std::calloc(1, static_cast<size_t>(size));
      if (!mem) return SQLITE_NOMEM;
      regions.push_back(mem);
    }
  }
  *out = regions[static_cast<size_t>(region)];
  return SQLITE_OK;
}
int roShmLock(sqlite3_file*, int, int, int) {
  return SQLITE_OK; // the index is this connection's alone
}
void roShmBarrier(sqlite3_file*) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
int roShmUnmap(sqlite3_file* f, int) {
  freeShm(reinterpret_cast<ReadOnlyFile*>(f));
  return SQLITE_OK;
}

const sqlite3_io_methods kReadOnlyMethods = {
    2, // with the WAL index, without memory mapping
    roClose,
    roRead,
    roWrite,
    roTruncate,
    roSync,
    roFileSize,
    roLock,
    roUnlock,
    roCheckReservedLock,
    roFileControl,
    roSectorSize,
    roDeviceCharacteristics,
    roShmMap,
    roShmLock,
    roShmBarrier,
    roShmUnmap,
    nullptr,
    nullptr,
};

int roOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* ro = reinterpret_cast<ReadOnlyFile*>(f);
  ro->base.pMethods = nullptr;
  ro->real = reinterpret_cast<sqlite3_file*>(ro + 1);
  ro->shm = nullptr;
  // A file without a name is SQLite's own scratch file in the temporary folder, never the data.
  if (name)
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE |
                       SQLITE_OPEN_DELETEONCLOSE)) |
            SQLITE_OPEN_READONLY;
  const int rc = defaultVfs()->xOpen(defaultVfs(), name, ro->real, flags, outFlags);
  if (rc == SQLITE_OK) ro->base.pMethods = &kReadOnlyMethods;
  return rc;
}

int roDelete(sqlite3_vfs*, const char*, int) {
  return SQLITE_IOERR_DELETE;
}

constexpr const char* kReadOnlyVfsName = "kuvbr-read-only";

// Registered once, not as the default.
void registerReadOnlyVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    static sqlite3_vfs vfs = *defaultVfs();
    vfs.iVersion = std::min(vfs.iVersion, 2);
    vfs.szOsFile = static_cast<int>(sizeof(ReadOnlyFile)) + defaultVfs()->szOsFile;
    vfs.pNext = nullptr;
    vfs.zName = kReadOnlyVfsName;
    vfs.xOpen = roOpen;
    vfs.xDelete = roDelete;
    (void)sqlite3_vfs_register(&vfs, 0);
  });
}

} // namespace

std::string databaseUri(std::string_view dbPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  // \\server\share\... would become file://server/..., which SQLite reads as a URI authority
  // and refuses; an empty authority in front keeps the whole UNC path as the URI's path.
  const bool unc = dbPath.size() >= 2 && (dbPath[0] == '\\' || dbPath[0] == '/') &&
                   (dbPath[1] == '\\' || dbPath[1] == '/');
  if (unc) out += "//";
  for (char ch : dbPath) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '/') {
      out.push_back('/');
    } else if (keptInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out += "?mode=ro";
  return out;
}

Result<bool> detectEncrypted(const std::string& dataDir, platform::ReadOnlyFileSystem& fs) {
  const std::string dbPath = path::join(dataDir, kDatabaseName);
  if (!fs.statPath(dbPath)) return fail("kuv.db 不存在");

  // Without a WAL or a rollback journal beside it, the database file alone is the data: read as
  // immutable, SQLite takes no locks and looks for no other file. A journal present is read (a
  // hot one refuses: it is the host application's to roll back).
  auto absent = [&fs](const std::string& p) {
    auto st = fs.statEntry(p);
    return !st && st.error().notFound();
  };
  const bool alone = absent(dbPath + kDatabaseWalSuffix) && absent(dbPath + kDatabaseJournalSuffix);
  registerReadOnlyVfs();
  const std::string uri = databaseUri(dbPath) + (alone ? "&immutable=1" : "");
  sqlite3* raw = nullptr;
  // mode=ro in the URI narrows these flags, and the VFS opens nothing for writing.
  const int rc = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
      kReadOnlyVfsName);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (!db) return fail(sqlite3_errstr(rc));
  if (rc != SQLITE_OK) return failWrap("数据库读取失败: ", sqliteError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  // The last connection to a WAL database would fold the WAL into it on closing.
  (void)sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // No busy timeout on purpose: a database the host application holds locked fails at once.

  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT COUNT(*) FROM config WHERE key = 'crypto:salt'", -1, &rawStmt,
                         nullptr) != SQLITE_OK)
    return failWrap("数据库读取失败: ", sqliteError(db.get()));
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt(rawStmt);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return failWrap("数据库读取失败: ", sqliteError(db.get()));
  const sqlite3_int64 count = sqlite3_column_int64(stmt.get(), 0);
  return count > 0;
}

} // namespace hostenv
