#ifndef QEL_FS_TFOLDERREADER_H_
#define QEL_FS_TFOLDERREADER_H_

#include <stddef.h>

#include <vector>

namespace qel {

class TFileSystem;

// Gives the entries of an open folder one by one, "." and ".." passed over,
// in the order the folder gives them, from blocks of directory records read
// through a TFileSystem.  The block buffer is its own and is kept from
// folder to folder, so a walk over many folders reads them without
// allocating.  Each thread uses its own; not shared.
class TFolderReader {
public:
    enum Result {
        kEntry,   // name() and type() are the next entry's
        kEnd,     // the folder has no more entries
        kFailed,  // a read failed (errno as it set it), or gave a record
                  // that does not fit in what it read (errno EIO)
    };

    explicit TFolderReader(TFileSystem& fs);

    // Starts on the folder open as `fd`, which stays the caller's.
    void start(int fd);
    // The next entry of the folder.  After kEnd or kFailed it says the same
    // again until start().
    Result next();
    // The entry's name, NUL-terminated, in the reader's buffer: valid until
    // the next call of next() or start().
    const char* name() const { return entryName; }
    // Its length, without the NUL.
    size_t nameSize() const { return entryNameSize; }
    // The entry's type as the folder gives it (DT_DIR, DT_LNK, ...;
    // DT_UNKNOWN when its file system does not say).
    unsigned char type() const { return entryType; }

    // Bytes of directory records read at once, as much as readdir takes.
    static const size_t kBlockSize = 32768;

private:
    TFileSystem& fs;
    std::vector<char> block;
    int fd;
    size_t at;    // where the next record of the block starts
    size_t used;  // bytes of the block the last read gave
    Result last;  // kEnd or kFailed once reached
    const char* entryName;
    size_t entryNameSize;
    unsigned char entryType;

    TFolderReader(const TFolderReader&) = delete;
    TFolderReader& operator=(const TFolderReader&) = delete;
};

}  // namespace qel

#endif  // QEL_FS_TFOLDERREADER_H_
