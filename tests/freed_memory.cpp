// SPDX-License-Identifier: GPL-3.0-or-later
#include "freed_memory.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace {

// Kept in malloc'd memory so that the bookkeeping never goes through the
// hooked paths.
struct FreedBlocks {
    bool recording = false;
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};
FreedBlocks freed;

void keep_copy(const void* p, std::size_t n)
{
    if (freed.size + n > freed.capacity) {
        std::size_t want = std::max(2 * freed.capacity, freed.size + n + 4096);
        char* grown = static_cast<char*>(std::realloc(freed.data, want));
        if (!grown)
            std::abort();
        freed.data = grown;
        freed.capacity = want;
    }
    std::memcpy(freed.data + freed.size, p, n);
    freed.size += n;
}

// Copies the block while recording, and always clears it: a block the
// allocator hands out again then holds only what was written into it since,
// so a secret the test itself once freed cannot be mistaken for a leak of
// the code under test.
void remember(void* p)
{
    if (!p)
        return;
    const std::size_t n = malloc_usable_size(p);
    if (freed.recording)
        keep_copy(p, n);
    explicit_bzero(p, n);
}

void* crypto_malloc(std::size_t n, const char*, int)
{
    return std::malloc(n);
}

// Moves by hand, so that the block left behind goes through remember too.
void* crypto_realloc(void* p, std::size_t n, const char*, int)
{
    if (!p)
        return std::malloc(n);
    void* moved = n ? std::malloc(n) : nullptr;
    if (n && !moved)
        return nullptr;
    if (moved)
        std::memcpy(moved, p, std::min(n, malloc_usable_size(p)));
    remember(p);
    std::free(p);
    return moved;
}

void crypto_free(void* p, const char*, int)
{
    remember(p);
    std::free(p);
}

}  // namespace

bool record_openssl_frees()
{
    return CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
}

void start_recording_frees()
{
    freed.size = 0;
    freed.recording = true;
}

void stop_recording_frees()
{
    freed.recording = false;
}

void resume_recording_frees()
{
    freed.recording = true;
}

std::size_t freed_bytes()
{
    return freed.size;
}

bool freed_memory_holds(std::string_view needle)
{
    std::string_view all(freed.data ? freed.data : "", freed.size);
    return all.find(needle) != std::string_view::npos;
}

// The allocation side is replaced too, so that both sides of every pair are
// plain malloc and free.
void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n)
{
    return operator new(n);
}

void operator delete(void* p) noexcept
{
    remember(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    remember(p);
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}
