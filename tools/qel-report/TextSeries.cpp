#include "TextSeries.h"

#include <cctype>

#include <openssl/evp.h>
#include <sqlite3.h>

#include "CycleReport.h"
#include "DatabaseInput.h"
#include "SqliteStatement.h"

namespace qelreport {

namespace {

const char kCutPrefix[] = "Listing cut at ";


std::string columnText(sqlite3_stmt* statement, int column) {
    const void* blob = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return blob == nullptr ? std::string()
                           : std::string(static_cast<const char*>(blob), static_cast<size_t>(size));
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool sha256Upper(const std::string& data, std::string& digest) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), bytes, &size, EVP_sha256(), nullptr) != 1) {
        return false;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    digest.clear();
    for (unsigned int i = 0; i < size; ++i) {
        digest += kDigits[bytes[i] >> 4];
        digest += kDigits[bytes[i] & 15];
    }
    return true;
}

// The parts of a check_file task's "4": one per file checked.
std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(upper(text.substr(start, colon == std::string::npos ? colon
                                                                             : colon - start)));
        if (colon == std::string::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

struct CheckRow {
    std::string time;
    FileCheck check;
};

// Whether rows[at..] begin with one row per part, each with that digest.
bool checksMatch(const std::vector<const CheckRow*>& rows, size_t at,
                 const std::vector<std::string>& parts) {
    if (rows.size() - at < parts.size()) {
        return false;
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        if (upper(rows[at + k]->check.sha256) != parts[k]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void TextSeries::DatabaseCloser::operator()(sqlite3* db) const {
    sqlite3_close(db);
}

TextSeries::TextSeries() = default;
TextSeries::~TextSeries() = default;

bool TextSeries::open(const std::string& path, std::string& error) {
    path_ = path;
    std::vector<InputRecord> records;
    if (!DatabaseInput::read(path, records, error)) {
        return false;
    }
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK) {
        error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened);
        return false;
    }
    if (sqlite3_busy_timeout(db_.get(), 2000) != SQLITE_OK) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }
    cycles_.clear();
    for (const InputRecord& record : records) {
        Cycle cycle;
        cycle.record = record;
        cycle.number = cycles_.size() + 1;
        CycleReport report;
        cycle.readable = report.parse(record.text, cycle.error);
        for (const Fragment& fragment : report.fragments()) {
            if (fragment.kind == Fragment::kTask && fragment.taskId && fragment.type &&
                fragment.hash) {
                TaskRun run;
                run.taskId = *fragment.taskId;
                run.type = *fragment.type;
                run.hash = *fragment.hash;
                cycle.runs.push_back(run);
            }
        }
        for (const Fragment& fragment : report.fragments()) {
            const size_t prefix = sizeof(kCutPrefix) - 1;
            if (fragment.kind != Fragment::kError || !fragment.taskId || !fragment.message ||
                fragment.message->compare(0, prefix, kCutPrefix) != 0) {
                continue;
            }
            for (TaskRun& run : cycle.runs) {
                if (run.taskId == *fragment.taskId && !run.cutAt) {
                    run.cutAt = fragment.message->substr(prefix);
                }
            }
        }
        // The text of the report is not needed again.
        cycle.record.text.clear();
        cycle.record.text.shrink_to_fit();
        cycles_.push_back(std::move(cycle));
    }
    return indexTexts(error) && readChecks(error);
}

bool TextSeries::indexTexts(std::string& error) {
    texts_.clear();
    const struct {
        bool inContents;
        const char* sql;
    } kSources[] = {
        {true, "SELECT id, time, data FROM contents ORDER BY id"},
        {false, "SELECT id, time, text FROM reports WHERE kind = 8 ORDER BY id"},
    };
    for (const auto& source : kSources) {
        Statement statement;
        if (!prepareStatement(db_.get(), source.sql, statement, error)) {
            error = "cannot read the stored texts: " + error;
            return false;
        }
        int rc;
        std::string digest;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
            if (!sha256Upper(columnText(statement.get(), 2), digest)) {
                error = "SHA-256 failed";
                return false;
            }
            texts_[digest].push_back(StoredText{source.inContents,
                                                sqlite3_column_int64(statement.get(), 0),
                                                columnText(statement.get(), 1)});
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_.get());
            return false;
        }
    }
    return true;
}

bool TextSeries::readChecks(std::string& error) {
    Statement statement;
    if (!prepareStatement(db_.get(),
                 "SELECT time, path, sha256, error, status, detail FROM file_checks ORDER BY id",
                 statement, error)) {
        error = "cannot read the file checks: " + error;
        return false;
    }
    std::vector<CheckRow> rows;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        CheckRow row;
        row.time = columnText(statement.get(), 0);
        row.check.path = columnText(statement.get(), 1);
        row.check.sha256 = columnText(statement.get(), 2);
        row.check.error = columnText(statement.get(), 3);
        row.check.status = sqlite3_column_int64(statement.get(), 4);
        row.check.detail = sqlite3_column_int64(statement.get(), 5);
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }
    std::string previous;
    for (Cycle& cycle : cycles_) {
        const std::string& until = cycle.record.recorded;
        std::vector<const CheckRow*> window;
        for (const CheckRow& row : rows) {
            if (row.time > previous && (until.empty() || row.time <= until)) {
                window.push_back(&row);
            }
        }
        size_t next = 0;
        for (TaskRun& run : cycle.runs) {
            if (run.type != "check_file") {
                continue;
            }
            const std::vector<std::string> parts = splitColons(run.hash);
            // The checks of one task lie together, in the order of the
            // fragments; another client's checks between them are passed.
            for (size_t at = next; at < window.size(); ++at) {
                if (checksMatch(window, at, parts)) {
                    for (size_t k = 0; k < parts.size(); ++k) {
                        run.checks.push_back(window[at + k]->check);
                    }
                    run.checksFound = true;
                    next = at + parts.size();
                    break;
                }
            }
        }
        if (!until.empty()) {
            previous = until;
        }
    }
    return true;
}

bool TextSeries::text(const Cycle& cycle, const std::string& hash, std::string& text,
                      std::string& error) const {
    error.clear();
    const auto found = texts_.find(upper(hash));
    if (found == texts_.end()) {
        return false;
    }
    const StoredText* chosen = nullptr;
    for (const StoredText& stored : found->second) {
        if (cycle.record.recorded.empty() || stored.time <= cycle.record.recorded) {
            chosen = &stored;
            break;
        }
    }
    if (chosen == nullptr) {
        return false;
    }
    Statement statement;
    const char* sql = chosen->inContents ? "SELECT data FROM contents WHERE id = ?"
                                         : "SELECT text FROM reports WHERE id = ?";
    if (!prepareStatement(db_.get(), sql, statement, error)) {
        return false;
    }
    if (sqlite3_bind_int64(statement.get(), 1, chosen->id) != SQLITE_OK) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW) {
        error = rc == SQLITE_DONE ? "the text's row is gone" : sqlite3_errmsg(db_.get());
        return false;
    }
    text = columnText(statement.get(), 0);
    return true;
}

}  // namespace qelreport
