// qel-hostile-fs: a small FUSE file system that stops answering on command,
// for the end-to-end tests of a device whose file systems hang.
//
// Usage: qel-hostile-fs CONTROL MOUNTPOINT [FUSE OPTION...]
//
// It holds a fixed tree:
//   /file        a regular file of 8192 bytes ("hostile file\n" repeated)
//   /dir/        a folder holding the regular file "inner"
//   /eio/        a folder whose reading fails with EIO
// Before answering a call it reads the file CONTROL: each blank-separated
// word there names a call that does not answer ("getattr", "readdir",
// "opendir", "open", "read", "statfs", or "all" for every one of them).
// Such a call waits, checking CONTROL again every 50 ms, until its word is
// gone; so a test makes the file system hang and recover by rewriting
// CONTROL.  Calls are served by several threads, as FUSE does by default.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* control;

enum { kFileSize = 8192 };
static const char kLine[] = "hostile file\n";

// Whether CONTROL names `call` (or "all").
static int named(const char* call) {
    FILE* in = fopen(control, "r");
    if (in == NULL) {
        return 0;
    }
    char word[64];
    int found = 0;
    while (!found && fscanf(in, "%63s", word) == 1) {
        found = strcmp(word, call) == 0 || strcmp(word, "all") == 0;
    }
    fclose(in);
    return found;
}

// Waits while CONTROL names `call`.
static void gate(const char* call) {
    while (named(call)) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

static int hostileGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    gate("getattr");
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0 || strcmp(path, "/dir") == 0 || strcmp(path, "/eio") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (strcmp(path, "/file") == 0 || strcmp(path, "/dir/inner") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = kFileSize;
    } else {
        return -ENOENT;
    }
    return 0;
}

static int hostileOpendir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    gate("opendir");
    return 0;
}

static int hostileReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                          struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    gate("readdir");
    if (strcmp(path, "/eio") == 0) {
        return -EIO;
    }
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    if (strcmp(path, "/") == 0) {
        fill(buffer, "file", NULL, 0, 0);
        fill(buffer, "dir", NULL, 0, 0);
        fill(buffer, "eio", NULL, 0, 0);
    } else if (strcmp(path, "/dir") == 0) {
        fill(buffer, "inner", NULL, 0, 0);
    } else {
        return -ENOENT;
    }
    return 0;
}

static int hostileOpen(const char* path, struct fuse_file_info* fi) {
    gate("open");
    if (strcmp(path, "/file") != 0 && strcmp(path, "/dir/inner") != 0) {
        return -ENOENT;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        return -EACCES;
    }
    // Every read reaches this program, none is served from the page cache.
    fi->direct_io = 1;
    return 0;
}

static int hostileRead(const char* path, char* buffer, size_t size, off_t offset,
                       struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    gate("read");
    if (offset >= kFileSize) {
        return 0;
    }
    if (size > (size_t)(kFileSize - offset)) {
        size = (size_t)(kFileSize - offset);
    }
    const size_t lineSize = sizeof(kLine) - 1;
    for (size_t i = 0; i < size; ++i) {
        buffer[i] = kLine[((size_t)offset + i) % lineSize];
    }
    return (int)size;
}

static int hostileStatfs(const char* path, struct statvfs* st) {
    (void)path;
    gate("statfs");
    memset(st, 0, sizeof(*st));
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = 100;
    st->f_bfree = 40;
    st->f_bavail = 40;
    st->f_files = 10;
    st->f_ffree = 5;
    st->f_favail = 5;
    st->f_namemax = 255;
    return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = hostileGetattr,
    .open = hostileOpen,
    .read = hostileRead,
    .statfs = hostileStatfs,
    .opendir = hostileOpendir,
    .readdir = hostileReaddir,
};

int main(int argc, char* argv[]) {
    if (argc < 3) {
        fprintf(stderr, "Usage: qel-hostile-fs CONTROL MOUNTPOINT [FUSE OPTION...]\n");
        return 2;
    }
    control = argv[1];
    // FUSE's own arguments: the program name, the mount point, the options.
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &kOperations, NULL);
}
