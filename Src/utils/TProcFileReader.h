#ifndef QEL_UTILS_TPROCFILEREADER_H_
#define QEL_UTILS_TPROCFILEREADER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace qel {

class TFileSystem;

// Reads whole files of the proc file system with plain system calls: one
// directory opened once and its files opened through its descriptor, each
// read in blocks into one buffer that is kept from file to file.  Listing
// many processes thus costs one open per directory, one open and (mostly)
// one read per file, and no allocation once the buffer has grown.  Every
// call goes through one file system (the system's own by default).  Each
// thread uses its own instance; not shared.
class TProcFileReader {
public:
    enum Result {
        kRead,        // the whole file is in bytes()
        kNotOpened,   // the file cannot be opened; bytes() is empty
        kReadFailed,  // a read failed; bytes() is empty
    };

    TProcFileReader();
    // Reads through `fs`, which must outlive the reader and every call it
    // left behind.
    explicit TProcFileReader(TFileSystem& fs);
    ~TProcFileReader();

    // Opens the directory `dir`, closing the one open before.  False when it
    // cannot be opened; every file read then fails to open until the next
    // openDir or closeDir.
    bool openDir(const std::string& dir);
    // Closes the directory; `name`s are then paths of their own again.
    void closeDir();
    // Whether the directory last opened has gone from its path since: the
    // path names nothing now, or another directory (a process folder whose
    // number was taken again).  False while it is still there, when its
    // path cannot be checked for another reason, and without openDir.
    // Both statuses go through the reader's file system.
    bool dirGone() const;

    // Reads the file `name`: inside the open directory, or a path of its own
    // when none is open.  Never blocks on a FIFO.  Stops after `limit`
    // bytes, so that a giant file never enters memory whole.
    Result read(const char* name, size_t limit = SIZE_MAX);
    // The bytes of the last read; valid until the next read or readLink.
    std::string_view bytes() const { return std::string_view(buffer.data(), length); }
    // The bytes of the last read as the observer gives a proc file's text
    // (see toProcText).
    void procText(std::string& text) const;
    // Reads `name` (as read does) into `text` as the observer gives a proc
    // file's text, with its log lines: DEBUG "No bytes read from " + `path`
    // for a file that gives no bytes or cannot be opened (`text` empty,
    // true), WARN "Cannot read " + `path` when a read fails (false).
    // `path` names the file in the log.  Only the first `cap` bytes are
    // kept; `cut`, when given, tells whether the file held more.
    bool readText(const char* name, const std::string& path, std::string& text,
                  size_t cap = SIZE_MAX, bool* cut = nullptr);

    // The target of the symbolic link `name` (placed as for read), however
    // long, up to kMaxLinkTarget (fs/LinkTarget.h).  False, and
    // `target` untouched, when the link cannot be read.  Spoils bytes().
    bool readLink(const char* name, std::string& target);

    // NUL bytes become blanks and the trailing blanks are removed; a text of
    // blanks only stays as it is.
    static void toProcText(std::string& text);

private:
    int openAt(const char* name, int flags) const;

    TFileSystem& fs;
    int dirFd;
    bool dirFailed;
    std::string dirPath;
    std::vector<char> buffer;
    size_t length;
    std::string link;  // room for link targets, kept from link to link

    TProcFileReader(const TProcFileReader&) = delete;
    TProcFileReader& operator=(const TProcFileReader&) = delete;
};

typedef boost::shared_ptr<TProcFileReader> TProcFileReaderPtr;

}  // namespace qel

#endif  // QEL_UTILS_TPROCFILEREADER_H_
