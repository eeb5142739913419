// What the devices sent, kept in an SQLite file so that a test or a person
// can read it with the sqlite3 program while the service runs (the file is
// in WAL mode) or after it ended.  Every row has an id, the time (UTC, ISO
// 8601), the connection number and the client number given at registration
// (NULL before one).  Tables and their own columns:
//
//   calls        name, arguments, result   (every client call, summarised)
//   reports      kind, text                (sendReportString, text in full)
//   log_entries  code, task_id, message    (addToLog)
//   feedback     kind, version, accepted   (updateFeedback; accepted 0 or 1)
//   contents     type, description, extra, flags, sha256, data  (checkContent)
//   file_checks  call, path, sha256, error, status, detail  (one per file of
//                checkFile and checkFiles; sha256 empty and error set for a
//                file the device could not read)
//
// Not thread-safe: Service guards it with its lock.
#ifndef TOOLS_KOV_SIM_RECORDER_H_
#define TOOLS_KOV_SIM_RECORDER_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kovsim {

class Recorder {
public:
    enum Table { kCalls, kReports, kLogEntries, kFeedback, kContents, kFileChecks, kTableCount };

    // Who made a call.
    struct Origin {
        std::int64_t connection;
        bool registered;
        int client;
    };

    // One column value of a row being written; `text` is not copied.
    struct Field {
        static Field number(std::int64_t value) { return Field{false, value, nullptr}; }
        static Field string(const std::string& value) { return Field{true, 0, &value}; }
        bool isText;
        std::int64_t value;
        const std::string* text;
    };

    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens (creating when missing) the database file and its tables; the
    // rows already there are kept.  Returns false with SQLite's message.
    bool open(const std::string& path, std::string& error);

    // The highest connection number recorded so far, 0 for a new file; new
    // connections are numbered after it so that numbers stay unique.
    bool lastConnection(std::int64_t& connection, std::string& error);

    // Appends a row to `table`: `fields` are its own columns, in the order
    // listed above.  Returns false with SQLite's message.
    bool record(Table table, const Origin& origin, const std::vector<Field>& fields,
                std::string& error);

    // The rows of `table` whose id is above `after`, oldest first, each as a
    // JSON object of its columns; at most kPageRows rows, and fewer once
    // their text passes kPageBytes (always at least one).  `more` tells
    // whether rows remain.  Returns false with SQLite's message.
    static const int kPageRows = 500;
    static const std::size_t kPageBytes = 4u << 20;
    bool list(Table table, std::int64_t after, Json::Value& rows, bool& more, std::string& error);

    // Deletes every row of every table.
    bool clear(std::string& error);

    // The table called `name` in the database; false when there is none.
    static bool tableByName(const std::string& name, Table& table);

private:
    struct StatementDeleter {
        void operator()(sqlite3_stmt* statement) const;
    };
    typedef std::unique_ptr<sqlite3_stmt, StatementDeleter> Statement;

    bool prepare(const std::string& sql, Statement& statement, std::string& error);
    bool execute(const char* sql, std::string& error);
    // SQLite's message for the last failure, prefixed by `what`.
    std::string failure(const char* what) const;
    void close();

    sqlite3* db_;
    Statement inserts_[kTableCount];
    Statement selects_[kTableCount];
};

}  // namespace kovsim

#endif  // TOOLS_KOV_SIM_RECORDER_H_
