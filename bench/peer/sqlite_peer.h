// SQLite as the peer a user might choose instead of the historian: one table of (t, v) per
// point, keyed by t, WITHOUT ROWID, in WAL mode, filled in transactions of 200 rows.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filestore/filedb.h"

namespace bench {

class SqlitePeer {
 public:
  static constexpr int kRowsPerTransaction = 200;

  SqlitePeer(const std::string &path, int points) : path_(path) {
    Check(sqlite3_open(path.c_str(), &db_), "open");
    // WAL with synchronous=NORMAL syncs at checkpoints, not at every commit; the historian
    // does not sync its appends either.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    for (int p = 0; p < points; p++) {
      char table[32];
      snprintf(table, sizeof table, "p%d", p);
      Exec(std::string("CREATE TABLE ") + table + " (t REAL PRIMARY KEY, v REAL) WITHOUT ROWID");
      sqlite3_stmt *ins = nullptr, *sel = nullptr;
      Check(
          sqlite3_prepare_v2(db_, (std::string("INSERT INTO ") + table + " VALUES (?, ?)").c_str(),
                             -1, &ins, nullptr),
          "prepare insert");
      Check(sqlite3_prepare_v2(
                db_,
                (std::string("SELECT t, v FROM ") + table + " WHERE t BETWEEN ? AND ? ORDER BY t")
                    .c_str(),
                -1, &sel, nullptr),
            "prepare select");
      insert_.push_back(ins);
      select_.push_back(sel);
    }
  }
  SqlitePeer(const SqlitePeer &) = delete;
  SqlitePeer &operator=(const SqlitePeer &) = delete;
  ~SqlitePeer() {
    for (sqlite3_stmt *s : insert_) sqlite3_finalize(s);
    for (sqlite3_stmt *s : select_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Inserts n samples of one point, a transaction per 200 rows.
  void Insert(int point, const sample *s, int64_t n) {
    sqlite3_stmt *ins = insert_[point];
    for (int64_t i = 0; i < n; i++) {
      if (i % kRowsPerTransaction == 0) Exec("BEGIN");
      sqlite3_bind_double(ins, 1, s[i].t);
      sqlite3_bind_double(ins, 2, s[i].v);
      if (sqlite3_step(ins) != SQLITE_DONE) Check(SQLITE_ERROR, "insert");
      sqlite3_reset(ins);
      if (i % kRowsPerTransaction == kRowsPerTransaction - 1 || i == n - 1) Exec("COMMIT");
    }
  }

  // The rows of [t0, t1] in time order.
  std::vector<sample> Range(int point, double t0, double t1) {
    std::vector<sample> out;
    sqlite3_stmt *sel = select_[point];
    sqlite3_bind_double(sel, 1, t0);
    sqlite3_bind_double(sel, 2, t1);
    while (sqlite3_step(sel) == SQLITE_ROW)
      out.push_back({sqlite3_column_double(sel, 0), sqlite3_column_double(sel, 1)});
    sqlite3_reset(sel);
    return out;
  }

  // Size of the database after its log has been checkpointed into it.
  long long FileBytes() {
    Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    struct stat st;
    long long bytes = stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    if (stat((path_ + "-wal").c_str(), &st) == 0) bytes += st.st_size;
    return bytes;
  }

 private:
  void Exec(const std::string &sql) {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
      exit(1);
    }
  }
  void Check(int rc, const char *what) {
    if (rc != SQLITE_OK) {
      fprintf(stderr, "sqlite: %s: %s\n", what, sqlite3_errmsg(db_));
      exit(1);
    }
  }

  std::string path_;
  sqlite3 *db_ = nullptr;
  std::vector<sqlite3_stmt *> insert_, select_;
};

}  // namespace bench
