/* alloc_count: counts a program's heap allocations by the shared object that asked for
 * them, for bench/gateway_bench. Loaded with LD_PRELOAD; VESK_ALLOC_COUNT names a file
 * that holds the counters (struct alloc_counters below, native byte order), which the
 * benchmark reads before and after a measurement while the program runs.
 *
 * malloc, calloc and realloc are counted by the object that holds the caller's return
 * address: cJSON, Paho, the program itself (its own code and libstdc++, whose operator
 * new calls malloc), and everything else (the C library's own strdup, fopen, resolver,
 * OpenSSL, ...). free is counted in one sum. realloc of NULL counts as a realloc.
 * The object of each return address is looked up once with dladdr and kept in a small
 * table, so that a counted call costs a table look-up and an atomic add. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

enum { CAT_CJSON, CAT_PAHO, CAT_PROGRAM, CAT_OTHER, CAT_COUNT };
enum { KIND_MALLOC, KIND_CALLOC, KIND_REALLOC, KIND_COUNT };

struct alloc_counters {
    uint64_t calls[CAT_COUNT][KIND_COUNT];
    uint64_t frees;
};

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);

/* Counts made before the file is mapped land here and are not seen by the benchmark,
 * which only takes differences anyway. */
static struct alloc_counters g_early;
static struct alloc_counters *g_counters = &g_early;
static int g_ready;
static const void *g_program_base;
static __thread int t_inside;

/* Return address -> category + 1, packed as (address << 3 | category + 1); 0 is empty. */
#define CACHE_SLOTS 4096
static uint64_t g_cache[CACHE_SLOTS];

static int category_of_object(const Dl_info *info)
{
    const char *name = info->dli_fname ? info->dli_fname : "";
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    if (strstr(base, "cjson") != NULL)
        return CAT_CJSON;
    if (strstr(base, "paho") != NULL)
        return CAT_PAHO;
    if (info->dli_fbase == g_program_base || strncmp(base, "libstdc++", 9) == 0 ||
        strncmp(base, "libgcc_s", 8) == 0)
        return CAT_PROGRAM;
    return CAT_OTHER;
}

static int category_of(const void *caller)
{
    if (!g_ready || t_inside)
        return CAT_OTHER;
    uintptr_t a = (uintptr_t)caller;
    size_t slot = (a >> 2) % CACHE_SLOTS;
    uint64_t seen = __atomic_load_n(&g_cache[slot], __ATOMIC_RELAXED);
    if (seen != 0 && (seen >> 3) == a)
        return (int)(seen & 7u) - 1;
    Dl_info info;
    int cat = CAT_OTHER;
    t_inside = 1;
    if (dladdr(caller, &info) != 0)
        cat = category_of_object(&info);
    t_inside = 0;
    __atomic_store_n(&g_cache[slot], ((uint64_t)a << 3) | (uint64_t)(cat + 1), __ATOMIC_RELAXED);
    return cat;
}

static void count(const void *caller, int kind)
{
    __atomic_fetch_add(&g_counters->calls[category_of(caller)][kind], 1, __ATOMIC_RELAXED);
}

void *malloc(size_t n)
{
    count(__builtin_return_address(0), KIND_MALLOC);
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    count(__builtin_return_address(0), KIND_CALLOC);
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    count(__builtin_return_address(0), KIND_REALLOC);
    return __libc_realloc(p, n);
}

void free(void *p)
{
    if (p != NULL)
        __atomic_fetch_add(&g_counters->frees, 1, __ATOMIC_RELAXED);
    __libc_free(p);
}

__attribute__((constructor)) static void alloc_count_start(void)
{
    Dl_info info;
    if (dladdr((const void *)getauxval(AT_ENTRY), &info) != 0)
        g_program_base = info.dli_fbase;
    const char *path = getenv("VESK_ALLOC_COUNT");
    if (path != NULL) {
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, sizeof(struct alloc_counters)) == 0) {
            void *m = mmap(NULL, sizeof(struct alloc_counters), PROT_READ | PROT_WRITE,
                           MAP_SHARED, fd, 0);
            if (m != MAP_FAILED)
                g_counters = (struct alloc_counters *)m;
        }
        if (fd >= 0)
            close(fd);
    }
    g_ready = 1;
}
