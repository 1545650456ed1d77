#include "Sandbox.h"

#ifdef PIXMUTER_HAS_WORKERS
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace pix::worker {

namespace {

// The system calls a worker never needs once it runs: with them a decoder taken over
// by a hostile file could read, change or send the user's files, or start programs.
// Denied ones fail with EPERM, so a library that tries one reports an error instead of
// taking the worker down.
const int kDeniedCalls[] = {
#ifdef SYS_open
    SYS_open,
#endif
#ifdef SYS_creat
    SYS_creat,
#endif
#ifdef SYS_unlink
    SYS_unlink,
#endif
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_mkdir
    SYS_mkdir,
#endif
#ifdef SYS_rmdir
    SYS_rmdir,
#endif
#ifdef SYS_link
    SYS_link,
#endif
#ifdef SYS_symlink
    SYS_symlink,
#endif
#ifdef SYS_chmod
    SYS_chmod,
#endif
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
#ifdef SYS_mknod
    SYS_mknod,
#endif
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
#ifdef SYS_openat2
    SYS_openat2,
#endif
    SYS_openat, SYS_open_by_handle_at, SYS_name_to_handle_at, SYS_socket, SYS_socketpair, SYS_connect, SYS_bind,
    SYS_listen, SYS_accept, SYS_accept4, SYS_execve, SYS_execveat, SYS_ptrace,
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_unlinkat, SYS_renameat, SYS_renameat2, SYS_mkdirat, SYS_linkat,
    SYS_symlinkat, SYS_fchmodat, SYS_fchownat, SYS_truncate, SYS_mknodat, SYS_mount, SYS_umount2, SYS_chroot,
    SYS_pivot_root, SYS_setns, SYS_unshare, SYS_bpf, SYS_perf_event_open, SYS_keyctl, SYS_add_key,
};

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Installs the filter; false when the kernel refuses it (the worker then does not run).
bool closeSandbox() {
    if (kAuditArch == 0) return true;  // no table of calls for this machine: limits only
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 numbering reaches the same calls under other numbers.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (int nr : kDeniedCalls) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // Without SPEC_ALLOW the kernel also turns on its store-bypass mitigation for the
    // worker, which slows the codecs' inner loops by a tenth or more.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &fprog) == 0) return true;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace

std::string describeLimits(const WorkerLimits& l) {
    return std::to_string(l.addressSpaceBytes) + "," + (l.sandbox ? "1" : "0");
}

std::optional<StartLimits> readLimits(const char* text) {
    StartLimits limits;
    if (!text) return limits;
    unsigned long long addressSpace = 0;
    unsigned sandbox = 1;
    if (std::sscanf(text, "%llu,%u", &addressSpace, &sandbox) < 1) return std::nullopt;
    limits.addressSpaceBytes = addressSpace;
    limits.sandbox = sandbox != 0;
    return limits;
}

bool enterLimits(const StartLimits& limits) {
    if (limits.addressSpaceBytes && kCanCapAddressSpace) {
        const rlimit as{static_cast<rlim_t>(limits.addressSpaceBytes), static_cast<rlim_t>(limits.addressSpaceBytes)};
        if (::setrlimit(RLIMIT_AS, &as) != 0) return false;
    }
    return !limits.sandbox || closeSandbox();
}

// The soft limit moves on with every request, as the worker's CPU time adds up over its life.
void allowCpu(unsigned seconds) {
    rlimit cpu{RLIM_INFINITY, RLIM_INFINITY};
    if (seconds) {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        cpu.rlim_cur = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 + seconds);
    }
    ::setrlimit(RLIMIT_CPU, &cpu);
}

}  // namespace pix::worker

namespace pix {

bool workersCapAddressSpace() { return worker::kCanCapAddressSpace; }

}  // namespace pix

#else

namespace pix {

bool workersCapAddressSpace() { return false; }

}  // namespace pix
#endif
