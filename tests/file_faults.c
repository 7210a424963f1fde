/* Faults of the file system for the save tests, put into a child process
 * with LD_PRELOAD. The environment variable FILE_FAULT lists those chosen,
 * separated by commas:
 *
 *   fsync-folder       fsync of a folder fails with EIO
 *   fsync-file         fsync of a regular file fails with EIO
 *   instant-fsync      fsync returns at once, as on a file system held in
 *                      memory
 *   remove-temporary   when a save locks its temporary file (a name holding
 *                      ".tmp-"), another save's cleaning gets there first,
 *                      as one that takes it for a leftover would: it locks
 *                      the file, removes it and closes it
 *   hold-temporary     the same, but the cleaning still holds its lock
 *   kill-at-lock       when a save locks its temporary file, the process is
 *                      killed (SIGKILL), as a save can be in the moment
 *                      between making the file at its name and locking it
 *   swap-temporary     at the first write to a save's temporary file, the
 *                      file FILE_FAULT_FILE names in the same folder is
 *                      renamed onto the temporary file's name, as another
 *                      user who may write the folder could do
 *   no-unnamed-files   openat with O_TMPFILE fails (EOPNOTSUPP), as on a
 *                      file system that cannot make files without a name
 *   slow-open          every openat relative to an open folder (as a save
 *                      opens its target, its temporary file and the folders
 *                      on the way) returns 1 ms late, as on a busy machine
 *                      where the process waits for a processor after it
 *   interrupt          SIGINT comes at the FILE_FAULT_AT-th of the calls a
 *                      save makes to write, fsync, flock, renameat and
 *                      close (counted from 1; renameat and close count
 *                      twice: SIGINT before the call and after it), as
 *                      Ctrl-C would; counting
 *                      starts again whenever FILE_FAULT_AT changes, and 0
 *                      turns it off. file_faults_fired() tells whether it
 *                      came for the current FILE_FAULT_AT.
 *
 * The cleaning and the swap come once per folder, so the save's next
 * temporary file there is left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define REAL(name) static __typeof__(name) *real_##name; \
    if (real_##name == NULL) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* Whether `name` is one of the faults FILE_FAULT lists, separated by commas. */
static int fault_is(const char *name) {
    const char *fault = getenv("FILE_FAULT");
    size_t length = strlen(name);
    while (fault != NULL) {
        if (strncmp(fault, name, length) == 0 && (fault[length] == ',' || fault[length] == '\0')) {
            return 1;
        }
        fault = strchr(fault, ',');
        fault = fault != NULL ? fault + 1 : NULL;
    }
    return 0;
}

/* --- interrupts --- */

static long interrupt_at, calls;
static int fired;

/* Counts one of the calls a save makes, and raises SIGINT at the chosen one. */
static void count_call(void) {
    if (!fault_is("interrupt")) {
        return;
    }
    const char *at = getenv("FILE_FAULT_AT");
    long chosen = at != NULL ? atol(at) : 0;
    if (chosen != interrupt_at) {
        interrupt_at = chosen, calls = 0, fired = 0;
    }
    if (chosen > 0 && ++calls == chosen) {
        fired = 1;
        raise(SIGINT);
    }
}

int file_faults_fired(void) {
    return fired;
}

/* --- the path of a descriptor, and a save's temporary files --- */

static int path_of(int fd, char *path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, size - 1);
    if (length <= 0) {
        return 0;
    }
    path[length] = '\0';
    return 1;
}

/* Whether `fd` is a save's temporary file, in a folder not met before:
 * its path and folder then. */
static int temporary_in_new_folder(int fd, char *path, char *folder) {
    static char last_folder[4096];
    if (!path_of(fd, path, 4096) || strstr(path, ".tmp-") == NULL) {
        return 0;
    }
    strcpy(folder, path);
    dirname(folder);
    if (strcmp(folder, last_folder) == 0) {
        return 0;
    }
    strcpy(last_folder, folder);
    return 1;
}

/* --- the calls --- */

int fsync(int fd) {
    REAL(fsync);
    struct stat status;
    count_call();
    if (fault_is("instant-fsync")) {
        return 0;
    }
    if (fstat(fd, &status) == 0 && ((fault_is("fsync-folder") && S_ISDIR(status.st_mode)) ||
                                    (fault_is("fsync-file") && S_ISREG(status.st_mode)))) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

/* The other save's cleaning of the temporary file open as `fd`, once per folder. */
static void cleaned_first(int fd, int (*real_flock)(int, int)) {
    char path[4096], folder[4096];
    if (!temporary_in_new_folder(fd, path, folder)) {
        return;
    }
    /* A file description of its own, as another process's would be. */
    int other = open(path, O_RDONLY | O_CLOEXEC);
    if (other < 0 || real_flock(other, LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    unlink(path);
    if (fault_is("remove-temporary")) {
        close(other);
    }
}

int flock(int fd, int operation) {
    REAL(flock);
    count_call();
    if ((operation & LOCK_EX) && (fault_is("remove-temporary") || fault_is("hold-temporary"))) {
        cleaned_first(fd, real_flock);
    }
    char path[4096];
    if ((operation & LOCK_EX) && fault_is("kill-at-lock") && path_of(fd, path, sizeof path) &&
        strstr(path, ".tmp-") != NULL) {
        raise(SIGKILL);
    }
    return real_flock(fd, operation);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    REAL(write);
    count_call();
    char path[4096], folder[4096];
    if (fault_is("swap-temporary") && temporary_in_new_folder(fd, path, folder)) {
        char swapped[4200];
        snprintf(swapped, sizeof swapped, "%s/%s", folder, getenv("FILE_FAULT_FILE"));
        rename(swapped, path);
    }
    return real_write(fd, buffer, count);
}

/* `result` of a call that counts twice, after its second count. */
static int counted_after(int result) {
    int failure = errno;
    count_call();
    errno = failure;
    return result;
}

int renameat(int from_folder, const char *from, int to_folder, const char *to) {
    REAL(renameat);
    count_call();
    return counted_after(real_renameat(from_folder, from, to_folder, to));
}

int close(int fd) {
    REAL(close);
    count_call();
    return counted_after(real_close(fd));
}

/* An open of `result` relative to `folder`, returned 1 ms late when slow. */
static int late_if_slow(int folder, int result) {
    int failure = errno;
    if (folder != AT_FDCWD && fault_is("slow-open")) {
        struct timespec late = {0, 1000000};
        nanosleep(&late, NULL);
    }
    errno = failure;
    return result;
}

static int unnamed_refused(int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE && fault_is("no-unnamed-files")) {
        errno = EOPNOTSUPP;
        return 1;
    }
    return 0;
}

/* The body of openat and openat64 (which C++ code built with large-file
 * offsets calls), given the real function. */
#define OPEN_WITH_FAULTS(real)                                                \
    va_list rest;                                                             \
    va_start(rest, flags);                                                    \
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0; \
    va_end(rest);                                                             \
    if (unnamed_refused(flags)) {                                             \
        return -1;                                                            \
    }                                                                         \
    return late_if_slow(folder, real(folder, path, flags, mode))

int openat(int folder, const char *path, int flags, ...) {
    REAL(openat);
    OPEN_WITH_FAULTS(real_openat);
}

int openat64(int folder, const char *path, int flags, ...) {
    REAL(openat64);
    OPEN_WITH_FAULTS(real_openat64);
}
