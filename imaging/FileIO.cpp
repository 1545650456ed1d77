#include "FileIO.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Path.h"

namespace pix {

namespace {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Where a file of `path` lives, in a form the system calls take: "." when it names none.
std::string folderOf(const std::string& path) {
    std::string folder = splitPath(path).folder;
    return folder.empty() ? std::string(".") : folder;
}

std::string nameOf(const std::string& path) { return splitPath(path).name; }

// The hidden temporary name beside `path`. The result's own name may be up to the file
// system's 255-byte limit, so its copy in the temporary name is cut short (at a UTF-8
// character boundary) to leave room for the dot, the suffix and ".tmp".
std::string temporaryName(const std::string& path, const std::string& suffix) {
    std::string name = nameOf(path);
    constexpr std::size_t kRoom = 255 - 2 - 16 - 4;  // two dots, a suffix of up to 16, ".tmp"
    if (name.size() > kRoom) {
        std::size_t cut = kRoom;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return "." + name + "." + suffix + ".tmp";
}

std::string uniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08llx%04x", static_cast<unsigned long long>(rng() & 0xffffffffULL),
                  counter.fetch_add(1) & 0xffff);
    return buf;
}

// Best effort: a result whose time cannot be set is still a good result.
#ifdef _WIN32
void copyModificationTime(const std::string& from, const std::string& to) {
    if (from.empty()) return;
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(std::filesystem::u8path(from), ec);
    if (!ec) std::filesystem::last_write_time(std::filesystem::u8path(to), time, ec);
}
#else
// Set on the open file, after its last write: the name it gets later never shows another time.
void copyModificationTime(const std::string& from, int fd) {
    struct stat st;
    if (from.empty() || ::stat(from.c_str(), &st) != 0) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(fd, times);
}
#endif

}  // namespace

#ifndef _WIN32

Result<std::size_t> readSourceInto(const std::string& path, const SourcePlace& place, std::uint32_t* permissions) {
    // O_NONBLOCK keeps a FIFO from blocking the open; regular files ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return makeError(ErrorKind::CannotRead, "file not found");
        return makeError(ErrorKind::CannotRead, "cannot open: " + errnoText(err));
    }
    struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return makeError(ErrorKind::CannotRead, "cannot read: " + errnoText(errno));
    if (S_ISDIR(st.st_mode)) return makeError(ErrorKind::CannotRead, "is a folder");
    if (!S_ISREG(st.st_mode)) return makeError(ErrorKind::CannotRead, "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSourceBytes)
        return makeError(ErrorKind::TooLarge, "file too large");
    if (permissions) *permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return std::size_t{0};
    SourceRoom room;
    try {
        room = place(size);
    } catch (const std::bad_alloc&) {
    }
    std::uint8_t* data = room.data;
    if (!data) return makeError(ErrorKind::TooLarge, "out of memory reading the file");
    std::size_t got = 0;
    // File to file, the copy is made in the kernel: no page of this process is touched
    // (on a virtual machine, touching fresh pages costs more than the copy itself). A
    // system that cannot send between these two files has the bytes read as usual.
    if (room.file >= 0 && ::lseek(room.file, 0, SEEK_SET) == 0) {
        off_t at = 0;
        while (static_cast<std::size_t>(at) < size) {
            const ssize_t n = ::sendfile(room.file, fd, &at, size - static_cast<std::size_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && at == 0 && (errno == EINVAL || errno == ENOSYS)) break;
            // The memory the bytes go to ran out: said as the buffer's would be.
            if (n < 0 && (errno == ENOMEM || errno == ENOSPC || errno == EFBIG))
                return makeError(ErrorKind::TooLarge, "out of memory reading the file");
            if (n < 0) return makeError(ErrorKind::CannotRead, "cannot read: " + errnoText(errno));
            if (n == 0) return static_cast<std::size_t>(at);  // the file shrank while we read it
        }
        if (static_cast<std::size_t>(at) == size) return size;
    }
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError(ErrorKind::CannotRead, "cannot read: " + errnoText(errno));
        }
        if (n == 0) break;  // the file shrank while we read it
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::string followedEntry(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string resolved(real);
    std::free(real);
    return resolved;
}

FileId fileIdOf(const std::string& path, bool followLinks) {
    struct stat st{};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool isRegularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isSameEntry(const std::string& source, const std::string& destination) {
    char* real = ::realpath(source.c_str(), nullptr);
    if (!real) return false;
    const std::string resolved(real);
    std::free(real);
    char* folder = ::realpath(folderOf(destination).c_str(), nullptr);
    if (!folder) return false;
    std::string entry(folder);
    std::free(folder);
    if (entry.back() != '/') entry += '/';
    return resolved == entry + nameOf(destination);
}

namespace {

Status writeAll(int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return makeError(ErrorKind::CannotWrite, err == ENOSPC ? std::string("disk full") : "cannot write: " + errnoText(err));
        }
        done += static_cast<std::size_t>(n);
    }
    return okStatus();
}

Error createError(const std::string& folder, int err) {
    return makeError(ErrorKind::CannotWrite, "cannot write " + folder + ": " + errnoText(err));
}

}  // namespace

Status writeFileAtomically(const std::string& path, ByteView data, std::uint32_t permissions, const std::string& timesFrom) {
    const PathParts parts = splitPath(path);
    const std::string folder = parts.folder.empty() ? std::string(".") : parts.folder;
    const std::string& name = parts.name;
    if (name.empty() || name == "." || name == "..") return makeError(ErrorKind::CannotWrite, "destination is a folder");

    // The folder is opened once and every later step names the file relative to it: the
    // full path may be longer than the system takes, and the folder cannot be swapped
    // for another between the steps.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return createError(folder, errno);
    struct Closer { int fd; ~Closer() { ::close(fd); } } dirCloser{dir};

    // Execute bits never come from a picture; a result replacing a stricter one stays as strict.
    mode_t mode = static_cast<mode_t>(permissions) & 0666;
    struct stat existing{};
    if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode))
            return makeError(ErrorKind::CannotWrite, "destination is a folder");
        if (S_ISREG(existing.st_mode)) {
            if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
                return makeError(ErrorKind::CannotWrite, "destination is read-only");
            mode &= existing.st_mode;
        }
    }

    const std::string tmp = temporaryName(path, uniqueSuffix());
    bool linked = false;
#ifdef O_TMPFILE
    // An unnamed file gets a name only once it is complete, so a crash leaves nothing behind.
    // The umask applies to the mode given here, as for any new file.
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        Status st = writeAll(fd, data);
        if (!st) { ::close(fd); return st; }
        copyModificationTime(timesFrom, fd);
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
        // Where nothing has the name yet, the complete file takes it in one step; only
        // replacing an earlier file needs the hidden name and a rename (linkat cannot replace).
        if (::linkat(AT_FDCWD, procPath.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::close(fd) != 0) {
                const int err = errno;
                ::unlinkat(dir, name.c_str(), 0);
                return makeError(ErrorKind::CannotWrite, "cannot write: " + errnoText(err));
            }
            return okStatus();
        }
        if (errno != EEXIST) {
            const int err = errno;
            ::close(fd);
            return createError(folder, err);
        }
        if (::linkat(AT_FDCWD, procPath.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            linked = true;
        } else {
            const int err = errno;
            ::close(fd);
            return createError(folder, err);
        }
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlinkat(dir, tmp.c_str(), 0);
            return makeError(ErrorKind::CannotWrite, "cannot write: " + errnoText(err));
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
        return createError(folder, errno);
    }
#endif
    if (!linked) {
        const int fd2 = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd2 < 0) return createError(folder, errno);
        Status st = writeAll(fd2, data);
        if (st) copyModificationTime(timesFrom, fd2);
        const int closeRc = ::close(fd2);
        if (st && closeRc != 0) st = makeError(ErrorKind::CannotWrite, "cannot write: " + errnoText(errno));
        if (!st) {
            ::unlinkat(dir, tmp.c_str(), 0);
            return st;
        }
    }
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        if (err == EISDIR) return makeError(ErrorKind::CannotWrite, "destination is a folder");
        return makeError(ErrorKind::CannotWrite, "cannot replace destination: " + errnoText(err));
    }
    return okStatus();
}

Result<std::string> writeNewFile(const std::string& folder, const NameSource& names, ByteView data,
                                 std::uint32_t permissions, const std::string& timesFrom) {
    const std::string first = names(0);
    if (first.empty()) return std::string();
    const std::string dirPath = folderOf(folder + first);
    const int dir = ::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return createError(dirPath, errno);
    struct Closer { int fd; ~Closer() { ::close(fd); } } dirCloser{dir};

    // The file is written once, complete, and then offered to one name after another.
    const mode_t mode = static_cast<mode_t>(permissions) & 0666;
    const std::string tmp = temporaryName(folder + first, uniqueSuffix());
    bool unnamed = false;
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0)
        unnamed = true;
    else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        return createError(dirPath, errno);
#endif
    if (!unnamed) {
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return createError(dirPath, errno);
    }
    const auto discard = [&] {
        if (fd >= 0) ::close(fd);
        if (!unnamed) ::unlinkat(dir, tmp.c_str(), 0);
    };
    if (Status st = writeAll(fd, data); !st) {
        discard();
        return st.error();
    }
    copyModificationTime(timesFrom, fd);
    // A named temporary file is closed before it takes a name; an unnamed one must stay
    // open until it has one.
    if (!unnamed) {
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0) {
            const int err = errno;
            discard();
            return makeError(ErrorKind::CannotWrite, "cannot write: " + errnoText(err));
        }
    }
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    // 0 when the file took `name`, else why not (EEXIST: the name is taken).
    const auto claim = [&](const std::string& name) -> int {
        if (unnamed)
            return ::linkat(AT_FDCWD, procPath.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
#ifdef RENAME_NOREPLACE
        if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
        // File systems without a no-replace rename still refuse to link over a name.
        if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) return errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return 0;
    };
    for (unsigned attempt = 0;; ++attempt) {
        const std::string name = attempt == 0 ? first : names(attempt);
        if (name.empty()) {
            discard();
            return std::string();
        }
        const int err = claim(name);
        if (err == EEXIST) continue;
        if (err != 0) {
            discard();
            return createError(dirPath, err);
        }
        if (unnamed && ::close(fd) != 0) {
            const int closeErr = errno;
            ::unlinkat(dir, name.c_str(), 0);
            return makeError(ErrorKind::CannotWrite, "cannot write: " + errnoText(closeErr));
        }
        return folder + name;
    }
}

Status makeFolder(const std::string& folder) {
    const std::string path = withoutTrailingSeparators(folder);
    if (path.empty()) return okStatus();
    if (::mkdir(path.c_str(), 0777) == 0) return okStatus();
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return makeError(ErrorKind::CannotWrite, "cannot create folder " + path + ": " + errnoText(err == EEXIST ? ENOTDIR : err));
}

#else  // _WIN32: std::filesystem stands in for the POSIX calls above.

Result<std::size_t> readSourceInto(const std::string& path, const SourcePlace& place, std::uint32_t* permissions) {
    if (permissions) *permissions = kDefaultResultPermissions;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    const auto status = fs::status(p, ec);
    if (ec || !fs::exists(status)) return makeError(ErrorKind::CannotRead, "file not found");
    if (fs::is_directory(status)) return makeError(ErrorKind::CannotRead, "is a folder");
    if (!fs::is_regular_file(status)) return makeError(ErrorKind::CannotRead, "not a regular file");
    const auto size = fs::file_size(p, ec);
    if (ec) return makeError(ErrorKind::CannotRead, "cannot read");
    if (size > kMaxSourceBytes) return makeError(ErrorKind::TooLarge, "file too large");
    std::ifstream in(p, std::ios::binary);
    if (!in) return makeError(ErrorKind::CannotRead, "cannot open");
    if (size == 0) return std::size_t{0};
    SourceRoom room;
    try {
        room = place(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
    }
    if (!room.data) return makeError(ErrorKind::TooLarge, "out of memory reading the file");
    in.read(reinterpret_cast<char*>(room.data), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount());
}

std::string followedEntry(const std::string& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(std::filesystem::u8path(path), ec);
    if (ec) return {};
    const auto text = real.u8string();
    return std::string(text.begin(), text.end());
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

// NTFS file ids need a handle; the entries above already catch every name we produce.
FileId fileIdOf(const std::string&, bool) { return {}; }

bool isSameEntry(const std::string& source, const std::string& destination) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path real = fs::canonical(fs::u8path(source), ec);
    if (ec) return false;
    const fs::path dest = fs::u8path(destination);
    const fs::path folder = fs::canonical(dest.parent_path(), ec);
    if (ec) return false;
    return real == folder / dest.filename();
}

Status writeFileAtomically(const std::string& path, ByteView data, std::uint32_t /*permissions*/,
                           const std::string& timesFrom) {
    namespace fs = std::filesystem;
    const fs::path dest = fs::u8path(path);
    std::error_code ec;
    if (fs::is_directory(dest, ec)) return makeError(ErrorKind::CannotWrite, "destination is a folder");
    const fs::path tmp = dest.parent_path() / fs::u8path(temporaryName(path, uniqueSuffix()));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return makeError(ErrorKind::CannotWrite, "cannot write " + folderOf(path));
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            return makeError(ErrorKind::CannotWrite, "cannot write");
        }
    }
    copyModificationTime(timesFrom, tmp.string());
    fs::rename(tmp, dest, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return makeError(ErrorKind::CannotWrite, "cannot replace destination");
    }
    return okStatus();
}

Result<std::string> writeNewFile(const std::string& folder, const NameSource& names, ByteView data,
                                 std::uint32_t /*permissions*/, const std::string& timesFrom) {
    namespace fs = std::filesystem;
    const std::string first = names(0);
    if (first.empty()) return std::string();
    const fs::path tmp = fs::u8path(folderOf(folder + first)) / fs::u8path(temporaryName(folder + first, uniqueSuffix()));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return makeError(ErrorKind::CannotWrite, "cannot write " + folderOf(folder + first));
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        out.close();
        std::error_code ec;
        if (!out) {
            fs::remove(tmp, ec);
            return makeError(ErrorKind::CannotWrite, "cannot write");
        }
    }
    copyModificationTime(timesFrom, tmp.string());
    std::error_code ec;
    for (unsigned attempt = 0;; ++attempt) {
        const std::string name = attempt == 0 ? first : names(attempt);
        if (name.empty()) break;
        const fs::path dest = fs::u8path(folder + name);
        // A hard link never replaces; where the volume has none, a check and a rename.
        fs::create_hard_link(tmp, dest, ec);
        if (!ec) {
            fs::remove(tmp, ec);
            return folder + name;
        }
        if (fs::exists(fs::symlink_status(dest, ec))) continue;
        fs::rename(tmp, dest, ec);
        if (ec) break;
        return folder + name;
    }
    const bool failed = static_cast<bool>(ec);
    fs::remove(tmp, ec);
    if (failed) return makeError(ErrorKind::CannotWrite, "cannot write " + folderOf(folder + first));
    return std::string();
}

Status makeFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    const std::string path = withoutTrailingSeparators(folder);
    if (path.empty()) return okStatus();
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    if (fs::create_directory(p, ec) || (!ec && fs::is_directory(p, ec))) return okStatus();
    return makeError(ErrorKind::CannotWrite, "cannot create folder " + path + (ec ? ": " + ec.message() : std::string()));
}

#endif

Result<Bytes> readSourceFile(const std::string& path, std::uint32_t* permissions) {
    Bytes data;
    auto got = readSourceInto(path, [&data](std::size_t size) {
        data.resize(size);
        return SourceRoom{data.data()};
    }, permissions);
    if (!got) return got.error();
    data.resize(*got);
    return data;
}

}  // namespace pix
