/*
 * Walks a block of directory records: next() hands out the one at `at` and refills the block
 * through readEntries() once `at` meets `used`. start() only resets this state, so a bad
 * descriptor shows at the first next(). Before any start(), `last` is kEnd and nothing is read.
 */
#include "fs/TFolderReader.h"

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "fs/TFileSystem.h"

namespace qel {

const size_t TFolderReader::kBlockSize;

TFolderReader::TFolderReader(TFileSystem& fs)
    : fs(fs), block(kBlockSize), fd(-1), at(0), used(0), last(kEnd), entryName(""),
      entryNameSize(0), entryType(DT_UNKNOWN) {}

void TFolderReader::start(int folder) {
    fd = folder;
    at = 0;
    used = 0;
    last = kEntry;
    entryName = "";
    entryNameSize = 0;
    entryType = DT_UNKNOWN;
}

TFolderReader::Result TFolderReader::next() {
    while (last == kEntry) {
        if (at == used) {
            const ssize_t got = fs.readEntries(fd, block.data(), block.size());
            if (got <= 0) {
                last = got == 0 ? kEnd : kFailed;
                break;
            }
            at = 0;
            // Capped, so that a count larger than asked cannot put `used` past the block.
            used = static_cast<size_t>(got) < block.size() ? static_cast<size_t>(got) : block.size();
        }
        // The kernel never gives a record that does not fit; anything else
        // behind the seam might, and must not make the reader loop or read
        // past the block.
        const auto* record = reinterpret_cast<const struct dirent64*>(block.data() + at);
        const size_t nameAt = offsetof(struct dirent64, d_name);
        const void* end = nullptr;
        // d_reclen is read only once the fixed part is known to fit, and the name is searched only
        // within that length. With the name at offset 19, a record of 24 leaves 5 bytes: at most 4
        // characters and the NUL.
        if (used - at < nameAt || record->d_reclen <= nameAt || record->d_reclen > used - at ||
            (end = memchr(record->d_name, '\0', record->d_reclen - nameAt)) == nullptr) {
            last = kFailed;
            errno = EIO;
            break;
        }
        // Moved on before the dot test, whose `continue` would otherwise meet the same record
        // again.
        at += record->d_reclen;
        const char* name = record->d_name;
        const size_t size = static_cast<size_t>(static_cast<const char*>(end) - name);
        if (name[0] == '.' && (size == 1 || (size == 2 && name[1] == '.'))) {
            continue;
        }
        entryName = name;
        entryNameSize = size;
        entryType = record->d_type;
        return kEntry;
    }
    entryName = "";
    entryNameSize = 0;
    entryType = DT_UNKNOWN;
    return last;
}

}  // namespace qel
