// Whole-file and partial-file reads and writes, and path creation.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ko/runtime.h"

namespace {

// Directories and files are created with rwx for everyone, reduced by the
// process's umask.
constexpr mode_t kCreateMode = 0777;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

} // namespace

extern "C" {

// Any kind of entry counts, directories included. stat follows links, so a link to a missing file
// gives 0.
KO_API u32 KoFileIsExistA(const char *path)
{
    struct stat st;
    return (path && stat(path, &st) == 0) ? 1u : 0u;
}

KO_API u32 KoFileOpenA(FILE **stream, const char *path, const char *mode)
{
    if (!stream)
        return KO_R_INVALID_ARG;
    *stream = (path && mode) ? fopen(path, mode) : nullptr;
    return *stream ? KO_R_OK : KO_R_OPEN_FAILED;
}

// Clearing the caller's pointer makes a second call do nothing. The result of fclose is dropped,
// which is why KoFileWriteA calls fclose itself.
KO_API u32 KoFileClose(FILE **stream)
{
    if (stream && *stream) {
        fclose(*stream);
        *stream = nullptr;
    }
    return KO_R_OK;
}

// Mode 1 writes at the end, other modes at the start. Nothing is truncated here: old bytes beyond
// length stay unless the stream was opened with a truncating mode, as KoFileWriteA does.
KO_API u32 koFileWrite(FILE *stream, const void *data, u32 length, u32 mode)
{
    if (!stream || (!data && length))
        return KO_R_INVALID_ARG;
    if (fseek(stream, 0, mode == 1 ? SEEK_END : SEEK_SET) != 0)
        return KO_R_SHORT_WRITE;
    if (length && fwrite(data, 1, length, stream) != length)
        return KO_R_SHORT_WRITE;
    // Buffered bytes that cannot reach the file are a short write too.
    if (fflush(stream) != 0)
        return KO_R_SHORT_WRITE;
    return KO_R_OK;
}

// On success the caller owns the block, which comes from KoMemAlloc; on failure *data and *length
// are left untouched. The block has one byte more than *length reports, so even an empty file
// yields a block.
KO_API u32 KoFileReadA(const char *path, u8 **data, u32 *length)
{
    if (!path || !data || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    FILE *f = nullptr;
    if (KoFileOpenA(&f, path, "rb") != KO_R_OK)
        return KO_FAIL(KO_R_OPEN_FAILED);
    struct stat st;
    // The size 0xFFFFFFFF itself is refused because size + 1 below would wrap to 0.
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0 || st.st_size >= 0xFFFFFFFFll) {
        KoFileClose(&f);
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    const u32 size = static_cast<u32>(st.st_size);
    u8 *block = nullptr;
    if (KoMemAlloc(reinterpret_cast<void **>(&block), nullptr, size + 1) != KO_R_OK) {
        KoFileClose(&f);
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    const size_t got = size ? fread(block, 1, size, f) : 0;
    KoFileClose(&f);
    if (got != size) {
        KoMemFree(reinterpret_cast<void **>(&block));
        return KO_FAIL(0xFFFFFFFEu);
    }
    *data = block;
    *length = size;
    return KO_R_OK;
}

KO_API u32 KoFileWriteA(const char *path, const void *data, u32 length, u32 mode)
{
    if (!path || !data || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    FILE *f = nullptr;
    if (KoFileOpenA(&f, path, mode == 1 ? "a+b" : "wb") != KO_R_OK)
        return KO_FAIL(KO_R_OPEN_FAILED);
    u32 r = koFileWrite(f, data, length, mode);
    // The stream is closed even after a failed write, and a close error is reported only if
    // nothing failed earlier.
    if (fclose(f) != 0 && r == KO_R_OK)
        r = KO_R_SHORT_WRITE;
    if (r != KO_R_OK)
        return KO_FAIL(r);
    return KO_R_OK;
}

// Reads exactly length bytes or fails: a range that runs past the end of the file gives
// KO_R_BAD_DATA, and buffer may then be partly filled.
KO_API u32 KoFileReadPartA(const char *path, u32 offset, void *buffer, u32 length)
{
    if (!path || !buffer || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    FILE *f = nullptr;
    if (KoFileOpenA(&f, path, "rb") != KO_R_OK)
        return KO_FAIL(KO_R_OPEN_FAILED);
    u32 r = KO_R_OK;
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        fread(buffer, 1, length, f) != length)
        r = KO_R_BAD_DATA;
    KoFileClose(&f);
    if (r != KO_R_OK)
        return KO_FAIL(r);
    return KO_R_OK;
}

KO_API u32 KoFileWritePartA(const char *path, u32 offset, const void *data, u32 length)
{
    if (!path || !data || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Keeps offset + length within 32 bits; offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10.
    if (offset > 0xFFFFFFFFu - length)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!KoFileIsExistA(path))
        return KO_FAIL(KO_R_OPEN_FAILED);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // The new content goes to a file beside the target that then
        // replaces it in one rename: a write that fails part-way leaves the
        // old file as it was. A link is followed to the file it names.
        char *resolved = realpath(path, nullptr);
        if (!resolved)
            return KO_FAIL(KO_R_OPEN_FAILED);
        const std::string target(resolved);
        free(resolved);
        struct stat st;
        // The rename would put a plain file in place of a device or pipe, so only regular files
        // are taken.
        if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return KO_FAIL(KO_R_OPEN_FAILED);
        u8 *old = nullptr;
        u32 oldLen = 0;
        u32 r = KoFileReadA(target.c_str(), &old, &oldLen);
        if (r == KO_R_OPEN_FAILED || r == KO_R_NO_MEMORY)
            return KO_FAIL(r);
        if (r != KO_R_OK)
            return KO_FAIL(KO_R_BAD_DATA);
        const u32 end = offset + length;
        // A patch inside the file keeps the tail: 10 old bytes with 4 written at offset 2 stay 10.
        // At offset 8 the file grows to 12.
        const u32 newLen = oldLen > end ? oldLen : end;
        u8 *whole = nullptr;
        // Zero-filled, so a gap beyond the old end reads as zeros.
        if (KoMemAlloc(reinterpret_cast<void **>(&whole), nullptr, newLen) != KO_R_OK) {
            KoMemFree(reinterpret_cast<void **>(&old));
            return KO_FAIL(KO_R_NO_MEMORY);
        }
        // The old content goes in first so that the patch overwrites it.
        memcpy(whole, old, oldLen);
        memcpy(whole + offset, data, length);
        KoMemFree(reinterpret_cast<void **>(&old));

        // The same directory means the same file system, which rename needs. mkostemp replaces the
        // X's in temp, so the later calls use the real name.
        std::string temp = target + ".XXXXXX";
        const int fd = mkostemp(&temp[0], O_CLOEXEC);
        if (fd < 0) {
            KoMemFree(reinterpret_cast<void **>(&whole));
            return KO_FAIL(KO_R_OPEN_FAILED);
        }
        r = KO_R_OK;
        // mkostemp creates the file with access for the owner only, so the target's permission
        // bits are copied over.
        if (fchmod(fd, st.st_mode & 07777) != 0)
            r = KO_R_OPEN_FAILED;
        // write may take fewer bytes than asked, so done moves on by what was accepted; a call
        // interrupted by a signal is repeated.
        for (u32 done = 0; r == KO_R_OK && done < newLen;) {
            const ssize_t n = write(fd, whole + done, newLen - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                r = KO_R_SHORT_WRITE;
            else
                done += static_cast<u32>(n);
        }
        KoMemFree(reinterpret_cast<void **>(&whole));
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // target's name on an incomplete file.
        if (r == KO_R_OK && fsync(fd) != 0)
            r = KO_R_SHORT_WRITE;
        if (close(fd) != 0 && r == KO_R_OK)
            r = KO_R_SHORT_WRITE;
        if (r == KO_R_OK && rename(temp.c_str(), target.c_str()) != 0)
            r = KO_R_SHORT_WRITE;
        // Covers a failed rename too: the temporary file is removed and the target still has its
        // old content.
        if (r != KO_R_OK) {
            unlink(temp.c_str());
            return KO_FAIL(r);
        }
        return KO_R_OK;
    });
}

// Creates one level only, and an existing directory is an error here, whereas KoFileCreateA
// returns 0 for it.
KO_API u32 ko_create_dirA(const char *path)
{
    if (!path)
        return EINVAL;
    return mkdir(path, kCreateMode) == 0 ? 0u : KoOsGetLastError();
}

KO_API u32 KoFileCreateA(const char *path, u32 isDirectory)
{
    if (!path || !*path)
        return EINVAL;
    // The prefixes are built as strings, which may fail to allocate.
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // Intermediate directories: every prefix that ends before a separator.
        std::string prefix(path);
        // For "a/b/c.txt" the prefixes are "a" and "a/b". Starting at 1 skips the empty prefix
        // before a leading slash, and a doubled separator is handled once.
        for (size_t i = 1; i < prefix.size(); ++i) {
            if (!IsSeparator(prefix[i]) || IsSeparator(prefix[i - 1]))
                continue;
            const std::string dir = prefix.substr(0, i);
            if (KoFileIsExistA(dir.c_str()))
                continue;
            // EEXIST is accepted because another process may create the directory after the check
            // above.
            if (mkdir(dir.c_str(), kCreateMode) != 0 && errno != EEXIST) {
                const u32 err = KoOsGetLastError();
                return KO_FAIL(err);
            }
        }
        // An existing path is success whatever its type; isDirectory is not compared with it.
        if (KoFileIsExistA(path))
            return 0;
        if (isDirectory)
            return mkdir(path, kCreateMode) == 0 ? 0u : KoOsGetLastError();
        // O_EXCL makes the call fail if the file has appeared since the check, rather than open
        // someone else's.
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCreateMode);
        if (fd < 0)
            return KoOsGetLastError();
        close(fd);
        return 0;
    });
}

} // extern "C"
