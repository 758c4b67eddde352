// Descriptor I/O of the file layer.

#include "platform/file.h"

#include <errno.h>
#include <unistd.h>

#include "platform/customed_interface.h"
#include "platform/errors.h"

// Files over 4 GiB are normal on the target, so a 32-bit build must see a 64-bit off_t too.
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit: build with _FILE_OFFSET_BITS=64");

int yb_read(int fd, void* buf, u32 size, u32* out_read) {
    if (auto read_fn = ci_slot<ci_file_read_fn>(CI_FILE_READ)) return read_fn(static_cast<u32>(fd), buf, size, out_read);
    ssize_t got;
    do {
        got = read(fd, buf, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    *out_read = static_cast<u32>(got);
    return SUCCESS;
}

int yb_write(int fd, const void* data, u32 len, u32* out_written) {
    if (auto write_fn = ci_slot<ci_file_write_fn>(CI_FILE_WRITE))
        return write_fn(static_cast<u32>(fd), data, len, out_written);
    ssize_t put;
    do {
        put = write(fd, data, len);
    } while (put < 0 && errno == EINTR);
    if (put < 0) return errno;
    *out_written = static_cast<u32>(put);
    return SUCCESS;
}
