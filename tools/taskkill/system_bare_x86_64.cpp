// taskkill on x86-64 Linux without a C library. The tool's whole work is one
// signal and one line of text, yet a static C library's start-up touches two
// dozen pages before main, and page faults are what a virtual machine is slow
// at: this start makes a run of freeport a millisecond and more shorter.
#include <asm/unistd.h>
#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "system.h"
#include "taskkill.h"

namespace {

long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

long address(const void* pointer) {
    return reinterpret_cast<long>(pointer);
}

// The kernel's struct sigaction on x86-64.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

}  // namespace

namespace taskkill::os {

int signal(long pid, int signal) {
    long result = call(__NR_kill, pid, signal);
    return result < 0 ? static_cast<int>(-result) : 0;
}

void write(int fd, std::string_view text) {
    while (!text.empty()) {
        long written = call(__NR_write, fd, address(text.data()), static_cast<long>(text.size()));
        if (written == -EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::size_t readFile(const char* path, std::span<char> buffer) {
    long fd = call(__NR_openat, AT_FDCWD, address(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    long size = call(__NR_read, fd, address(buffer.data()), static_cast<long>(buffer.size()));
    call(__NR_close, fd);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

}  // namespace taskkill::os

// What compiled code may call on its own, with no C library to provide it.
// The empty asm keeps the compiler from turning each loop back into a call
// of the function it is in.
extern "C" std::size_t strlen(const char* text) {
    std::size_t size = 0;
    while (text[size] != 0) {
        asm("" : "+r"(size));
        ++size;
    }
    return size;
}

extern "C" void* memmove(void* to, const void* from, std::size_t size) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (out < in) {
        for (std::size_t i = 0; i < size; ++i) {
            asm("" : "+r"(i));
            out[i] = in[i];
        }
    } else {
        for (std::size_t i = size; i > 0; --i) {
            asm("" : "+r"(i));
            out[i - 1] = in[i - 1];
        }
    }
    return to;
}

extern "C" void* memcpy(void* to, const void* from, std::size_t size) {
    return memmove(to, from, size);
}

extern "C" void* memset(void* to, int value, std::size_t size) {
    auto* out = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < size; ++i) {
        asm("" : "+r"(i));
        out[i] = static_cast<unsigned char>(value);
    }
    return to;
}

// `stack` is where the kernel left argc, then argv. Nothing runs before this,
// static constructors included, so the tool has none.
extern "C" [[noreturn]] void taskkillStart(long* stack) {
    // freeport does not read our output and may have closed it.
    KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
    call(__NR_rt_sigaction, SIGPIPE, address(&ignore), 0, sizeof ignore.mask);
    long argc = stack[0];
    char** argv = reinterpret_cast<char**>(stack + 1);
    int status = taskkill::run(argc > 0 ? std::span(argv + 1, static_cast<std::size_t>(argc - 1))
                                        : std::span<char*>());
    for (;;) {
        call(__NR_exit_group, status);
    }
}

// The stack is 16-byte aligned for the call, as the ABI wants of a function's entry.
asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    xor %ebp, %ebp
    mov %rsp, %rdi
    and $-16, %rsp
    call taskkillStart
    hlt
)");
