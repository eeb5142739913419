// qel-hostile-fs: a small FUSE file system that stops answering on command,
// for the end-to-end tests of a device whose file systems hang.
//
// Usage: qel-hostile-fs [--own-namespace] CONTROL MOUNTPOINT [FUSE OPTION...]
//
// It holds a fixed tree:
//   /file        a regular file of 8192 bytes ("hostile file\n" repeated)
//   /dir/        a folder holding the regular file "inner"
//   /eio/        a folder whose reading fails with EIO
//   /many/       with $QEL_HOSTILE_MANY set, a folder of that many empty
//                regular files, each named by 200 bytes: its number in
//                eight digits and "n"s; made up as it is read, so a folder
//                of a million names costs the file system nothing
//   /exe         with $QEL_HOSTILE_EXE set, a program (mode 0755) holding
//                the bytes of that file, which a user can run from a mount
//                of his own
// With --own-namespace it first enters a mount namespace of its own, so that
// its mount is seen only there (and through /proc/PID/root from outside).
// Before answering a call it reads the file CONTROL: each blank-separated
// word there names a call that does not answer ("getattr", "readdir",
// "opendir", "open", "read", "statfs", or "all" for every one of them).
// Such a call waits, checking CONTROL again every 50 ms, until its word is
// gone; so a test makes the file system hang and recover by rewriting
// CONTROL.  The word "firstblock" makes the files answer their first 4 KiB
// and then never: a read from offset 0 gives at most those bytes, and a
// read past them waits like a call that does not answer.  The word
// "delay=MS" makes every call answer MS milliseconds late: a file system
// that is slow, not hung.  Calls are served by several threads, as FUSE
// does by default.
#define FUSE_USE_VERSION 31

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* control;
static unsigned long manyNames;
static int exeFd = -1;
static off_t exeSize;

enum { kManyNameSize = 200 };

// The name of the `i`th entry of /many.
static void manyName(unsigned long i, char* name) {
    snprintf(name, 9, "%08u", (unsigned)(i % 100000000));
    memset(name + 8, 'n', kManyNameSize - 8);
    name[kManyNameSize] = '\0';
}

// Whether `path` is an entry of /many.
static int inMany(const char* path) {
    if (strncmp(path, "/many/", 6) != 0 || strlen(path + 6) != kManyNameSize) {
        return 0;
    }
    char* end = NULL;
    const unsigned long i = strtoul(path + 6, &end, 10);
    return end == path + 14 && i < manyNames && strspn(end, "n") == kManyNameSize - 8;
}

enum { kFileSize = 8192, kFirstBlock = 4096 };
static const char kLine[] = "hostile file\n";

// Whether CONTROL holds `word` (or "all", when `orAll`).
static int holds(const char* wanted, int orAll) {
    FILE* in = fopen(control, "r");
    if (in == NULL) {
        return 0;
    }
    char word[64];
    int found = 0;
    while (!found && fscanf(in, "%63s", word) == 1) {
        found = strcmp(word, wanted) == 0 || (orAll && strcmp(word, "all") == 0);
    }
    fclose(in);
    return found;
}

// Whether CONTROL names `call` (or "all").
static int named(const char* call) {
    return holds(call, 1);
}

// The delay CONTROL asks for, in milliseconds; 0 for none.
static long delayMs(void) {
    FILE* in = fopen(control, "r");
    if (in == NULL) {
        return 0;
    }
    char word[64];
    long delay = 0;
    while (fscanf(in, "%63s", word) == 1) {
        if (strncmp(word, "delay=", 6) == 0) {
            delay = strtol(word + 6, NULL, 10);
        }
    }
    fclose(in);
    return delay;
}

// Waits while CONTROL names `call`, then for the delay it asks for.
static void gate(const char* call) {
    while (named(call)) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    const long delay = delayMs();
    if (delay > 0) {
        struct timespec pause = {delay / 1000, (delay % 1000) * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

static int hostileGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    gate("getattr");
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0 || strcmp(path, "/dir") == 0 || strcmp(path, "/eio") == 0 ||
        (manyNames > 0 && strcmp(path, "/many") == 0)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (inMany(path)) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
    } else if (exeFd >= 0 && strcmp(path, "/exe") == 0) {
        st->st_mode = S_IFREG | 0755;
        st->st_nlink = 1;
        st->st_size = exeSize;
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
    (void)fi;
    (void)flags;
    gate("readdir");
    if (strcmp(path, "/eio") == 0) {
        return -EIO;
    }
    if (strcmp(path, "/many") == 0) {
        // Entries by offset, as many as the kernel's buffer takes.
        char name[kManyNameSize + 1];
        for (unsigned long i = (unsigned long)offset; i < manyNames; ++i) {
            manyName(i, name);
            if (fill(buffer, name, NULL, (off_t)(i + 1), 0) != 0) {
                break;
            }
        }
        return 0;
    }
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    if (strcmp(path, "/") == 0) {
        fill(buffer, "file", NULL, 0, 0);
        fill(buffer, "dir", NULL, 0, 0);
        fill(buffer, "eio", NULL, 0, 0);
        if (manyNames > 0) {
            fill(buffer, "many", NULL, 0, 0);
        }
        if (exeFd >= 0) {
            fill(buffer, "exe", NULL, 0, 0);
        }
    } else if (strcmp(path, "/dir") == 0) {
        fill(buffer, "inner", NULL, 0, 0);
    } else {
        return -ENOENT;
    }
    return 0;
}

static int hostileOpen(const char* path, struct fuse_file_info* fi) {
    gate("open");
    if (strcmp(path, "/exe") == 0 && exeFd >= 0) {
        return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
    }
    if (strcmp(path, "/file") != 0 && strcmp(path, "/dir/inner") != 0 && !inMany(path)) {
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
    (void)fi;
    gate("read");
    if (strcmp(path, "/exe") == 0 && exeFd >= 0) {
        const ssize_t got = pread(exeFd, buffer, size, offset);
        return got < 0 ? -errno : (int)got;
    }
    if (offset >= kFirstBlock) {
        gate("firstblock");
    } else if (named("firstblock") && size > (size_t)(kFirstBlock - offset)) {
        size = (size_t)(kFirstBlock - offset);
    }
    if (inMany(path) || offset >= kFileSize) {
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
    if (argc > 1 && strcmp(argv[1], "--own-namespace") == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
            perror("qel-hostile-fs: a mount namespace of its own");
            return 1;
        }
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    if (argc < 3) {
        fprintf(stderr,
                "Usage: qel-hostile-fs [--own-namespace] CONTROL MOUNTPOINT [FUSE OPTION...]\n");
        return 2;
    }
    control = argv[1];
    const char* many = getenv("QEL_HOSTILE_MANY");
    manyNames = many != NULL ? strtoul(many, NULL, 10) : 0;
    const char* exe = getenv("QEL_HOSTILE_EXE");
    if (exe != NULL) {
        struct stat st;
        exeFd = open(exe, O_RDONLY | O_CLOEXEC);
        if (exeFd < 0 || fstat(exeFd, &st) != 0) {
            perror(exe);
            return 2;
        }
        exeSize = st.st_size;
    }
    // FUSE's own arguments: the program name, the mount point, the options.
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &kOperations, NULL);
}
