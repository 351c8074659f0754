#include "hostenv/encryption_probe.h"

#include <sqlite3.h>

#include <memory>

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

  const std::string uri = databaseUri(dbPath);
  sqlite3* raw = nullptr;
  // mode=ro in the URI narrows these flags: the file is never created or written.
  const int rc = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
      nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (!db) return fail(sqlite3_errstr(rc));
  if (rc != SQLITE_OK) return failWrap("数据库读取失败: ", sqliteError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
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
