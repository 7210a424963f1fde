/* Faults of the file system for the save tests, put into a child process
 * with LD_PRELOAD. The environment variable FILE_FAULT chooses one:
 *
 *   fsync-folder       fsync of a folder fails with EIO
 *   fsync-file         fsync of a regular file fails with EIO
 *   remove-temporary   when a save locks its temporary file (a name holding
 *                      ".tmp-"), another save's cleaning gets there first,
 *                      as one in a pid namespace that takes the saving
 *                      process for a dead one would: it locks the file,
 *                      removes it and closes it
 *   hold-temporary     the same, but the cleaning still holds its lock
 *
 * The cleaning comes once per folder, so the save's next temporary file
 * there is left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int fault_is(const char *name) {
    const char *fault = getenv("FILE_FAULT");
    return fault != NULL && strcmp(fault, name) == 0;
}

int fsync(int fd) {
    static int (*real_fsync)(int);
    struct stat status;
    if (real_fsync == NULL) {
        real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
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
    static char last_folder[4096];
    char link[64], path[4096], folder[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) {
        return;
    }
    path[length] = '\0';
    if (strstr(path, ".tmp-") == NULL) {
        return;
    }
    strcpy(folder, path);
    dirname(folder);
    if (strcmp(folder, last_folder) == 0) {
        return;
    }
    strcpy(last_folder, folder);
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
    static int (*real_flock)(int, int);
    if (real_flock == NULL) {
        real_flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    }
    if ((operation & LOCK_EX) && (fault_is("remove-temporary") || fault_is("hold-temporary"))) {
        cleaned_first(fd, real_flock);
    }
    return real_flock(fd, operation);
}
