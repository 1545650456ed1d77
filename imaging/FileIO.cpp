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
#include <algorithm>
#include <string_view>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Path.h"

namespace pix {

namespace {

#ifndef _WIN32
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
#endif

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
#ifndef _WIN32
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

std::string unfollowedEntry(const std::string& path) {
    const PathParts parts = splitPath(path);
    std::string folder = followedEntry(parts.folder.empty() ? std::string(".") : parts.folder);
    if (folder.empty()) return path;
    if (folder.back() != '/') folder += '/';
    return folder + parts.name;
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

// Why the file `name` could not be made in `folder`, which is open: a name the system
// refuses names the file, anything else the folder. A folder that exists and still says
// "no such file" is one that takes no new files (/proc, /sys), whatever the name.
Error createError(const std::string& folder, const std::string& name, int err) {
    if (err == ENAMETOOLONG || err == EILSEQ)
        return makeError(ErrorKind::CannotWrite, "cannot write " + name + ": " + errnoText(err));
    if (err == ENOENT)
        return makeError(ErrorKind::CannotWrite, "cannot write in " + folder + ": it takes no new files");
    return makeError(ErrorKind::CannotWrite, "cannot write in " + folder + ": " + errnoText(err));
}

// Why `folder` could not be opened to write in.
Error folderError(const std::string& folder, int err) {
    return makeError(ErrorKind::CannotWrite, "cannot write in " + folder + ": " + errnoText(err));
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
    if (dir < 0) return folderError(folder, errno);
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
            return createError(folder, name, err);
        }
        if (::linkat(AT_FDCWD, procPath.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            linked = true;
        } else {
            const int err = errno;
            ::close(fd);
            return createError(folder, name, err);
        }
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlinkat(dir, tmp.c_str(), 0);
            return makeError(ErrorKind::CannotWrite, "cannot write: " + errnoText(err));
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
        return createError(folder, name, errno);
    }
#endif
    if (!linked) {
        const int fd2 = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd2 < 0) return createError(folder, name, errno);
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
    if (dir < 0) return folderError(dirPath, errno);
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
        return createError(dirPath, first, errno);
#endif
    if (!unnamed) {
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return createError(dirPath, first, errno);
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
            return createError(dirPath, name, err);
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

#else  // _WIN32: the wide-character calls, which take every name and, in their extended form, long paths.

namespace {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

std::string systemErrorText(DWORD err) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s = n > 0 ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(err);
    LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' ')) s.pop_back();
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() { close(); }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    BOOL close() {
        const BOOL done = ok() ? CloseHandle(h) : TRUE;
        h = INVALID_HANDLE_VALUE;
        return done;
    }
};

// The entry itself, never its content: no access asked, so that no other opener's
// sharing can refuse it; folders open too.
HANDLE openEntry(const std::wstring& path, bool followLinks) {
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share\x" -> "\\server\share\x".
std::wstring withoutExtendedPrefix(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
    return path;
}

// The path of an open entry as the file system spells it: the case of every name as
// stored, the links (when followed at the open) resolved. Where the system cannot say
// (Wine cannot past MAX_PATH), the full path `opened` as given.
std::string finalPathOf(HANDLE h, const std::wstring& opened) {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (n >= buffer.size()) {
        buffer.resize(n);
        n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= buffer.size()) {
        buffer.resize(32768);
        n = GetFullPathNameW(opened.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0 || n >= buffer.size()) return {};
    }
    buffer.resize(n);
    return narrow(withoutExtendedPrefix(std::move(buffer)));
}

// Past MAX_PATH the system takes a path only in its extended form, "\\?\C:\..." or
// "\\?\UNC\server\share\...", which it hands on as it is: so the path is made absolute,
// with "\" only and without "." and "..", first (GetFullPathNameW does all three).
// CreateDirectoryW's limit, 12 below MAX_PATH, decides: a folder of that length still
// takes 8.3 names.
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;

}  // namespace

std::wstring systemPath(const std::string& path) {
    const std::wstring wide = widen(path);
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return wide;
    std::wstring full(need, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (n == 0 || n >= need) return wide;
    full.resize(n);
    if (full.size() < kShortPathLimit) return wide;
    if (full.rfind(L"\\\\.\\", 0) == 0) return wide;  // a device, never a file
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return wide;
}

Result<std::size_t> readSourceInto(const std::string& path, const SourcePlace& place, std::uint32_t* permissions) {
    Handle file{CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (!file.ok()) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
            return makeError(ErrorKind::CannotRead, "file not found");
        return makeError(ErrorKind::CannotRead, "cannot open: " + systemErrorText(err));
    }
    // "NUL", "CON", "COM1" and pipes open like files anywhere in a folder.
    if (GetFileType(file.h) != FILE_TYPE_DISK) return makeError(ErrorKind::CannotRead, "not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info))
        return makeError(ErrorKind::CannotRead, "cannot read: " + systemErrorText(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return makeError(ErrorKind::CannotRead, "is a folder");
    const std::uint64_t fileSize = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (fileSize > kMaxSourceBytes) return makeError(ErrorKind::TooLarge, "file too large");
    // No mode bits to pass on: a new result takes its folder's ACL.
    if (permissions) *permissions = kDefaultResultPermissions;
    const auto size = static_cast<std::size_t>(fileSize);
    if (size == 0) return std::size_t{0};
    SourceRoom room;
    try {
        room = place(size);
    } catch (const std::bad_alloc&) {
    }
    if (!room.data) return makeError(ErrorKind::TooLarge, "out of memory reading the file");
    std::size_t got = 0;
    while (got < size) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, DWORD{1} << 30));
        if (!ReadFile(file.h, room.data + got, want, &n, nullptr))
            return makeError(ErrorKind::CannotRead, "cannot read: " + systemErrorText(GetLastError()));
        if (n == 0) break;  // the file shrank while we read it
        got += n;
    }
    return got;
}

std::string followedEntry(const std::string& path) {
    const std::wstring wide = systemPath(path);
    Handle entry{openEntry(wide, true)};
    return entry.ok() ? finalPathOf(entry.h, wide) : std::string();
}

std::string unfollowedEntry(const std::string& path) {
    const PathParts parts = splitPath(path);
    std::string folder = followedEntry(parts.folder.empty() ? std::string(".") : parts.folder);
    if (folder.empty()) return path;
    if (folder.back() != '\\') folder += '\\';
    return folder + parts.name;
}

// The volume's serial number and the file's index on it: what tells two names of one
// file apart from two files, whatever case or link a name is spelled with.
FileId fileIdOf(const std::string& path, bool followLinks) {
    Handle entry{openEntry(systemPath(path), followLinks)};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry.ok() || !GetFileInformationByHandle(entry.h, &info)) return {};
    return FileId{info.dwVolumeSerialNumber + 1,  // a serial of 0 is a valid one
                  (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool isRegularFile(const std::string& path) {
    Handle entry{openEntry(systemPath(path), true)};
    BY_HANDLE_FILE_INFORMATION info{};
    return entry.ok() && GetFileType(entry.h) == FILE_TYPE_DISK && GetFileInformationByHandle(entry.h, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Names differ in case and still meet, so both sides are spelled as the file system
// stores them.
bool isSameEntry(const std::string& source, const std::string& destination) {
    const std::wstring sourcePath = systemPath(source), destinationPath = systemPath(destination);
    Handle from{openEntry(sourcePath, true)};
    if (!from.ok()) return false;
    Handle to{openEntry(destinationPath, false)};
    if (!to.ok()) return false;
    const std::string a = finalPathOf(from.h, sourcePath);
    return !a.empty() && a == finalPathOf(to.h, destinationPath);
}

namespace {

Error writeError(DWORD err) {
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) return makeError(ErrorKind::CannotWrite, "disk full");
    return makeError(ErrorKind::CannotWrite, "cannot write: " + systemErrorText(err));
}

Error createError(const std::string& folder, DWORD err) {
    return makeError(ErrorKind::CannotWrite, "cannot write " + (folder.empty() ? std::string(".") : folder) + ": " +
                                                 systemErrorText(err));
}

// Best effort, set on the open file after its last write: the name it gets later never
// shows another time.
void copyModificationTime(const std::string& from, HANDLE to) {
    if (from.empty()) return;
    Handle source{openEntry(systemPath(from), true)};
    FILETIME written{};
    if (source.ok() && GetFileTime(source.h, nullptr, nullptr, &written)) SetFileTime(to, nullptr, nullptr, &written);
}

// A new hidden file at `tmp` (a full path) holding `data`, closed. On failure nothing is left.
Status writeTemporary(const std::wstring& tmp, const std::string& folder, ByteView data, const std::string& timesFrom) {
    Handle file{CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file.ok()) return createError(folder, GetLastError());
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, DWORD{1} << 30));
        if (!WriteFile(file.h, data.data() + done, want, &n, nullptr)) {
            const DWORD err = GetLastError();
            file.close();
            DeleteFileW(tmp.c_str());
            return writeError(err);
        }
        done += n;
    }
    copyModificationTime(timesFrom, file.h);
    if (!file.close()) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp.c_str());
        return writeError(err);
    }
    return okStatus();
}

}  // namespace

Status writeFileAtomically(const std::string& path, ByteView data, std::uint32_t /*permissions*/,
                           const std::string& timesFrom) {
    const PathParts parts = splitPath(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..")
        return makeError(ErrorKind::CannotWrite, "destination is a folder");
    const std::wstring dest = systemPath(path);
    // MoveFileExW replaces a read-only file on some systems and refuses on others: it
    // is refused here, as everywhere, before anything is written.
    const DWORD existing = GetFileAttributesW(dest.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
        if (existing & FILE_ATTRIBUTE_DIRECTORY) return makeError(ErrorKind::CannotWrite, "destination is a folder");
        if (existing & FILE_ATTRIBUTE_READONLY) return makeError(ErrorKind::CannotWrite, "destination is read-only");
    }
    const std::wstring tmp = systemPath(parts.folder + temporaryName(path, uniqueSuffix()));
    if (Status st = writeTemporary(tmp, parts.folder, data, timesFrom); !st) return st;
    // The same volume, so the move is a rename: the name shows the old file or the new one.
    if (!MoveFileExW(tmp.c_str(), dest.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp.c_str());
        const DWORD now = GetFileAttributesW(dest.c_str());
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
            return makeError(ErrorKind::CannotWrite, "destination is a folder");
        return makeError(ErrorKind::CannotWrite, "cannot replace destination: " + systemErrorText(err));
    }
    return okStatus();
}

Result<std::string> writeNewFile(const std::string& folder, const NameSource& names, ByteView data,
                                 std::uint32_t /*permissions*/, const std::string& timesFrom) {
    const std::string first = names(0);
    if (first.empty()) return std::string();
    const std::string where = splitPath(folder + first).folder;
    const std::wstring tmp = systemPath(where + temporaryName(folder + first, uniqueSuffix()));
    if (Status st = writeTemporary(tmp, where, data, timesFrom); !st) return st.error();
    for (unsigned attempt = 0;; ++attempt) {
        const std::string name = attempt == 0 ? first : names(attempt);
        if (name.empty()) break;
        // Without MOVEFILE_REPLACE_EXISTING the rename itself refuses a name that is
        // taken, in the one step that takes it: no other writer can come between.
        if (MoveFileExW(tmp.c_str(), systemPath(folder + name).c_str(), 0)) return folder + name;
        const DWORD err = GetLastError();
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
        // A folder of that name refuses with "access denied" instead.
        if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(systemPath(folder + name).c_str()) != INVALID_FILE_ATTRIBUTES)
            continue;
        DeleteFileW(tmp.c_str());
        return createError(where, err);
    }
    DeleteFileW(tmp.c_str());
    return std::string();
}

Status makeFolder(const std::string& folder) {
    const std::string path = withoutTrailingSeparators(folder);
    if (path.empty()) return okStatus();
    const std::wstring wide = systemPath(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return okStatus();
    const DWORD err = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return okStatus();
    return makeError(ErrorKind::CannotWrite, "cannot create folder " + path + ": " +
                                                 (err == ERROR_ALREADY_EXISTS ? std::string("not a folder") : systemErrorText(err)));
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
