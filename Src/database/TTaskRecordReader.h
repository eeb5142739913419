// Reading stored task records back into JSON values.
#ifndef QEL_DATABASE_TTASKRECORDREADER_H_
#define QEL_DATABASE_TTASKRECORDREADER_H_

#include <stddef.h>

#include <memory>

#include <json/reader.h>
#include <json/value.h>

namespace qel {

// Parses the task records of the task database as the library's JSON reader
// parses them, with the same result for every text.  A record in the form
// the tasks write themselves (the six members of the task record in their
// fixed order, integers in plain decimal, a type name of lower-case letters
// and underscores) is read directly, and only its settings by the JSON
// reader: a rule set of thousands of records is read at every start.  Any
// other text goes to the JSON reader whole.  Not shared between threads.
class TTaskRecordReader {
public:
    TTaskRecordReader();
    ~TTaskRecordReader();

    // Parses `length` bytes at `text`.  The value read, owned by the reader
    // and good until the next call; null when the JSON reader would refuse
    // the text or raise on it (too deep).  Never throws.
    const Json::Value* read(const char* text, size_t length);

private:
    // The written form only, into `written`; false when the text is not in
    // it, or when only the JSON reader can tell what becomes of it.
    bool readWritten(const char* text, size_t length);

    // Whole texts, as the task factory reads them.
    std::unique_ptr<Json::CharReader> reader;
    // One value and nothing after it but blanks and comments.
    std::unique_ptr<Json::CharReader> valueReader;
    // The record of the written form.  Kept from record to record with its
    // six members, so that reading one only replaces their values.
    Json::Value written;
    Json::Value settings;
    // A record read whole.
    Json::Value other;

    TTaskRecordReader(const TTaskRecordReader&) = delete;
    TTaskRecordReader& operator=(const TTaskRecordReader&) = delete;
};

}  // namespace qel

#endif  // QEL_DATABASE_TTASKRECORDREADER_H_
