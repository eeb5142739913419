/*
 * Writes rows of device activity into SQLite tables and reads them back a page at a time as JSON.
 * One static description per table yields its CREATE, INSERT and SELECT text, so the rest of the
 * code handles the tables alike, by index. open() has to succeed first: it creates the tables and
 * prepares an insert and a select statement for each, which record() and list() then reuse. Both
 * bind, step, reset and clear such a shared statement, leaving it ready for the next call. A
 * failed open() ends closed, and record() and list() then report an error.
 */
#include "Recorder.h"

#include <sqlite3.h>

namespace kovsim {

namespace {

// The three strings are pasted unescaped into SQL when the database is opened, so they must stay
// constants of the program.
struct TableSpec {
    const char* name;
    // The table's own columns, comma-separated, and their definitions.
    const char* columns;
    const char* definitions;
    // Must equal the number of names in columns: it decides how many placeholders the insert gets,
    // how many fields record() demands and how many result columns list() reads.
    int count;
};

// Indexed by Recorder::Table, so the entries must stand in the order of that enum. A changed
// definition does not reach a database file that already has the table, because tables are created
// only when missing.
const TableSpec kTables[Recorder::kTableCount] = {
    {"calls", "name, arguments, result",
     "name TEXT NOT NULL, arguments TEXT NOT NULL, result TEXT NOT NULL", 3},
    {"reports", "kind, text", "kind INTEGER NOT NULL, text TEXT NOT NULL", 2},
    {"log_entries", "code, task_id, message",
     "code INTEGER NOT NULL, task_id INTEGER NOT NULL, message TEXT NOT NULL", 3},
    {"feedback", "kind, version, accepted",
     "kind INTEGER NOT NULL, version INTEGER NOT NULL, accepted INTEGER NOT NULL", 3},
    {"contents", "type, description, extra, flags, sha256, data",
     "type TEXT NOT NULL, description TEXT NOT NULL, extra TEXT NOT NULL, "
     "flags INTEGER NOT NULL, sha256 TEXT NOT NULL, data TEXT NOT NULL",
     6},
    {"file_checks", "call, path, sha256, error, status, detail",
     "call TEXT NOT NULL, path TEXT NOT NULL, sha256 TEXT NOT NULL, error TEXT NOT NULL, "
     "status INTEGER NOT NULL, detail INTEGER NOT NULL",
     6},
};

// The select names these ahead of the table's own columns; a calls row therefore has 4 + 3 = 7
// result columns.
const int kCommonColumns = 4;  // id, time, connection, client

// Builds the list for a VALUES clause: 3 gives "?, ?, ?" and 0 gives an empty string.
std::string placeholders(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += i == 0 ? "?" : ", ?";
    }
    return text;
}

}  // namespace

void Recorder::StatementDeleter::operator()(sqlite3_stmt* statement) const {
    // The result repeats the last step's error, which was reported then.
    sqlite3_finalize(statement);
}

Recorder::Recorder() : db_(nullptr) {}

Recorder::~Recorder() {
    close();
}

// Does nothing on a recorder that is already closed, so open(), its error paths and the destructor
// can all call it.
void Recorder::close() {
    for (int t = 0; t < kTableCount; ++t) {
        inserts_[t].reset();
        selects_[t].reset();
    }
    if (db_ != nullptr) {
        // Every statement is finalised above, so this cannot be busy.
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

// sqlite3_errmsg describes the latest call on the connection, so the message must be fetched
// before a cleanup call can replace it.
std::string Recorder::failure(const char* what) const {
    return std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
}

// Runs one or more statements separated by semicolons and stops at the first that fails; what the
// earlier ones did stays done unless a transaction undoes it.
bool Recorder::execute(const char* sql, std::string& error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite allocates the message, so it is copied before being freed here. It can be null,
        // and then the text for the result code stands in.
        error = std::string(message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool Recorder::prepare(const std::string& sql, Statement& statement, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    // The length includes the terminating zero, which spares SQLite a copy of the text.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr) !=
        SQLITE_OK) {
        error = failure("prepare");
        sqlite3_finalize(raw);
        return false;
    }
    statement.reset(raw);
    return true;
}

// Leaves the recorder either fully open or closed. Calling it on an open recorder first drops the
// old connection and its statements.
bool Recorder::open(const std::string& path, std::string& error) {
    close();
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open normally still yields a handle, which carries the message and has to be
        // closed; it is null only when SQLite could not allocate one.
        error = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        close();
        return false;
    }
    // Another process may hold the file's lock for a moment; SQLite retries for up to 2000 ms
    // before a statement fails as busy.
    if (sqlite3_extended_result_codes(db_, 1) != SQLITE_OK ||
        sqlite3_busy_timeout(db_, 2000) != SQLITE_OK) {
        error = failure("configure");
        close();
        return false;
    }
    // WAL lets readers (sqlite3, tests) look while the service writes.
    if (!execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error)) {
        close();
        return false;
    }
    for (int t = 0; t < kTableCount; ++t) {
        const TableSpec& spec = kTables[t];
        // id is SQLite's row id, so the insert leaves it out and SQLite picks one above the
        // highest present. Once a table has been emptied, its ids begin at 1 again.
        std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + spec.name +
                             " (id INTEGER PRIMARY KEY, "
                             "time TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "
                             "connection INTEGER NOT NULL, client INTEGER, " +
                             spec.definitions + ")";
        if (!execute(create.c_str(), error)) {
            close();
            return false;
        }
        // The two extra placeholders are for connection and client; id and time fill themselves
        // in. For calls that makes 3 + 2 = 5.
        std::string insert = std::string("INSERT INTO ") + spec.name + " (connection, client, " +
                             spec.columns + ") VALUES (" + placeholders(spec.count + 2) + ")";
        std::string select = std::string("SELECT id, time, connection, client, ") +
                             spec.columns + " FROM " + spec.name +
                             " WHERE id > ? ORDER BY id LIMIT ?";
        // Preparing checks the SQL against the real table, so a file whose existing table lacks a
        // column fails here and not at the first row.
        if (!prepare(insert, inserts_[t], error) || !prepare(select, selects_[t], error)) {
            close();
            return false;
        }
    }
    return true;
}

bool Recorder::lastConnection(std::int64_t& connection, std::string& error) {
    Statement statement;
    if (!prepare("SELECT max(connection) FROM calls", statement, error)) {
        return false;
    }
    // An aggregate without GROUP BY returns one row even for an empty table, so anything but a row
    // is an error.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        error = failure("select");
        return false;
    }
    connection = sqlite3_column_int64(statement.get(), 0);  // 0 for NULL
    return true;
}

// The field count is checked first because too few would leave columns unbound, hence NULL, and
// too many would run past the placeholders.
bool Recorder::record(Table table, const Origin& origin, const std::vector<Field>& fields,
                      std::string& error) {
    sqlite3_stmt* s = inserts_[table].get();
    if (s == nullptr || static_cast<int>(fields.size()) != kTables[table].count) {
        error = "record: not open or wrong number of columns";
        return false;
    }
    bool ok = sqlite3_bind_int64(s, 1, origin.connection) == SQLITE_OK &&
              (origin.registered ? sqlite3_bind_int64(s, 2, origin.client)
                                 : sqlite3_bind_null(s, 2)) == SQLITE_OK;
    // Parameters 1 and 2 are taken by connection and client. For calls, name is bound to 3,
    // arguments to 4 and result to 5.
    int index = 3;
    for (const Field& field : fields) {
        if (!ok) {
            break;
        }
        // SQLITE_STATIC: the texts outlive the step below.
        ok = (field.isText ? sqlite3_bind_text(s, index, field.text->data(),
                                               static_cast<int>(field.text->size()), SQLITE_STATIC)
                           : sqlite3_bind_int64(s, index, field.value)) == SQLITE_OK;
        ++index;
    }
    if (ok) {
        ok = sqlite3_step(s) == SQLITE_DONE;
    }
    if (!ok) {
        error = failure(kTables[table].name);
    }
    // After a failed step reset repeats its error, already reported.
    sqlite3_reset(s);
    // Drops the pointers into the caller's texts, which may be gone before the statement is used
    // again. An earlier error keeps its message because of the test on ok.
    if (sqlite3_clear_bindings(s) != SQLITE_OK && ok) {
        error = failure(kTables[table].name);
        ok = false;
    }
    return ok;
}

// To read on, the caller passes the id of the last row it got as the next after.
bool Recorder::list(Table table, std::int64_t after, Json::Value& rows, bool& more,
                    std::string& error) {
    sqlite3_stmt* s = selects_[table].get();
    if (s == nullptr) {
        error = "list: not open";
        return false;
    }
    const TableSpec& spec = kTables[table];
    rows = Json::Value(Json::arrayValue);
    more = false;
    // One row more than a page tells whether there are more.
    if (sqlite3_bind_int64(s, 1, after) != SQLITE_OK ||
        sqlite3_bind_int(s, 2, kPageRows + 1) != SQLITE_OK) {
        error = failure(spec.name);
        sqlite3_reset(s);
        return false;
    }
    const int columns = kCommonColumns + spec.count;
    std::size_t bytes = 0;
    bool ok = true;
    for (;;) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) {
            break;
        }
        if (rc != SQLITE_ROW) {
            error = failure(spec.name);
            ok = false;
            break;
        }
        // Tested with a further row already fetched, so stopping here proves that more remain. The
        // byte limit counts finished rows and may be overshot by the last: of three 3 MiB rows two
        // are returned, since 3 MiB is below the 4 MiB limit and 6 MiB is not.
        if (rows.size() >= static_cast<Json::ArrayIndex>(kPageRows) ||
            (rows.size() > 0 && bytes >= kPageBytes)) {
            more = true;
            break;
        }
        Json::Value row(Json::objectValue);
        for (int c = 0; c < columns && ok; ++c) {
            const char* name = sqlite3_column_name(s, c);
            if (name == nullptr) {
                error = failure(spec.name);
                ok = false;
                break;
            }
            switch (sqlite3_column_type(s, c)) {
            case SQLITE_INTEGER:
                row[name] = static_cast<Json::Int64>(sqlite3_column_int64(s, c));
                break;
            case SQLITE_NULL:
                row[name] = Json::Value(Json::nullValue);
                break;
            default: {
                // The text is fetched before its size, because fetching may convert the value and
                // change the byte count. Using the size keeps zero bytes inside the text.
                const unsigned char* text = sqlite3_column_text(s, c);
                int size = sqlite3_column_bytes(s, c);
                if (text == nullptr) {
                    // Out of memory; an empty text has a pointer too.
                    error = failure(spec.name);
                    ok = false;
                    break;
                }
                row[name] = std::string(reinterpret_cast<const char*>(text), size);
                bytes += static_cast<std::size_t>(size);
                break;
            }
            }
        }
        if (!ok) {
            break;
        }
        rows.append(row);
    }
    // Also ends the read that an early break leaves open.
    sqlite3_reset(s);
    if (sqlite3_clear_bindings(s) != SQLITE_OK && ok) {
        error = failure(spec.name);
        ok = false;
    }
    return ok;
}

// One transaction covers all tables, so a failure part way leaves the rows as they were.
bool Recorder::clear(std::string& error) {
    std::string sql = "BEGIN;";
    for (int t = 0; t < kTableCount; ++t) {
        sql += std::string(" DELETE FROM ") + kTables[t].name + ";";
    }
    sql += " COMMIT;";
    if (!execute(sql.c_str(), error)) {
        std::string ignored;
        // A failed DELETE or COMMIT can leave the transaction open, which would make the next
        // BEGIN fail. If BEGIN itself failed there is nothing to roll back, so this error is
        // dropped.
        execute("ROLLBACK;", ignored);
        return false;
    }
    return true;
}

// Matches the exact spelling and leaves table untouched when nothing fits. Since a name becomes an
// enum value here, text from a request is not put into SQL.
bool Recorder::tableByName(const std::string& name, Table& table) {
    for (int t = 0; t < kTableCount; ++t) {
        if (name == kTables[t].name) {
            table = static_cast<Table>(t);
            return true;
        }
    }
    return false;
}

}  // namespace kovsim
