/* Shared libraries through the dynamic loader. */
#include "zq_dll.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "zq_status.h"
#include "zq_trace.h"

#include <errno.h>
#include <stdio.h>

namespace {
char lastError[512] = "unknown error";

/* Takes the loader's text (reading it clears it) and keeps it. */
const char *loader_error() {
    const char *err = dlerror();
    snprintf(lastError, sizeof lastError, "%s", err ? err : "unknown error");
    return lastError;
}

/* Reads exactly n bytes at offset; false when the file has fewer. */
bool readAt(int fd, void *to, size_t n, off_t offset) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<char *>(to) + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

/* Whether [offset, offset + size) lies within a file of fileSize bytes. */
bool within(uint64_t offset, uint64_t size, uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

/* Checks a library file before the loader maps it: a file cut short would
 * have the loader map pages past its end, and touching them ends the
 * process (SIGBUS) instead of failing the load. The ELF header, the
 * program headers, every loadable segment and the section header table
 * must lie within the file. NULL when the file looks whole (or cannot be
 * opened, which the loader then reports), else the reason. */
const char *damage(const char *libName) {
    int fd = open(libName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const char *why = nullptr;
    struct stat st;
    ElfW(Ehdr) eh;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = nullptr;
    } else if (!readAt(fd, &eh, SELFMAG, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        why = nullptr; /* no ELF file at all: the loader says so */
    } else if (!readAt(fd, &eh, sizeof eh, 0)) {
        why = "the ELF header is cut short";
    } else if (eh.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)) {
        why = nullptr; /* another machine's file: the loader says so */
    } else {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        std::vector<ElfW(Phdr)> ph;
        if (eh.e_phentsize != sizeof(ElfW(Phdr)) ||
            !within(eh.e_phoff, static_cast<uint64_t>(eh.e_phnum) * sizeof(ElfW(Phdr)), size)) {
            why = "program headers past the end of the file";
        } else {
            ph.resize(eh.e_phnum);
            if (eh.e_phnum != 0 && !readAt(fd, ph.data(), ph.size() * sizeof(ElfW(Phdr)),
                                           static_cast<off_t>(eh.e_phoff)))
                why = "program headers past the end of the file";
        }
        for (size_t i = 0; why == nullptr && i < ph.size(); i++)
            if ((ph[i].p_type == PT_LOAD || ph[i].p_type == PT_DYNAMIC) &&
                !within(ph[i].p_offset, ph[i].p_filesz, size))
                why = "a segment reaches past the end of the file";
        if (why == nullptr && eh.e_shnum != 0 &&
            !within(eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * eh.e_shentsize, size))
            why = "section headers past the end of the file";
    }
    close(fd);
    return why;
}
} // namespace

extern "C" {

ZQ_RS ZQ_Dll_LoadLibrary(const char *libName, ZQ_Dll_Handle *libHandle) {
    if (libName == nullptr || libHandle == nullptr) return ZQ_RSInvalidParameter;
    /* A name without a directory is found by the loader's search. */
    if (strchr(libName, '/') != nullptr) {
        if (const char *why = damage(libName)) {
            *libHandle = nullptr;
            snprintf(lastError, sizeof lastError, "%s: damaged file (%s)", libName, why);
            ZQ_TRACE_WARN("Dll", "LoadLibrary: loading %s failed (%s)", libName, lastError);
            return ZQ_RSBadLibrary;
        }
    }
    *libHandle = dlopen(libName, RTLD_NOW | RTLD_LOCAL);
    if (*libHandle == nullptr) {
        const char *why = loader_error();
        ZQ_TRACE_WARN("Dll", "LoadLibrary: loading %s failed (%s)", libName, why);
        return ZQ_RSBadLibrary;
    }
    return ZQ_RSNoError;
}

const char *ZQ_Dll_ErrorText(void) { return lastError; }

ZQ_RS ZQ_Dll_UnloadLibrary(ZQ_Dll_Handle libHandle) {
    if (libHandle == nullptr) return ZQ_RSInvalidParameter;
    if (dlclose(libHandle) != 0) {
        const char *why = loader_error();
        ZQ_TRACE_WARN("Dll", "UnloadLibrary: failed (%s)", why);
        return ZQ_RSLibraryUnloadFailed;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Dll_ProcAddress(ZQ_Dll_Handle libHandle, const char *procName, void **procAddress) {
    if (libHandle == nullptr || procName == nullptr || procAddress == nullptr)
        return ZQ_RSInvalidParameter;
    dlerror();
    *procAddress = dlsym(libHandle, procName);
    if (*procAddress == nullptr) {
        const char *why = loader_error();
        ZQ_TRACE_WARN("Dll", "ProcAddress: %s not found (%s)", procName, why);
        return ZQ_RSBadEntryPoint;
    }
    return ZQ_RSNoError;
}

} // extern "C"
