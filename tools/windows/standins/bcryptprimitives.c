/* Stand-in for bcryptprimitives.dll in the Windows leg only. Wine 8 lacks
 * that system library, and extension modules built with current Rust import
 * ProcessPrng from it (mypy's parser is one), so they would not load. As on
 * Windows 10 and later, ProcessPrng fills a buffer from the system's random
 * number generator and never fails. */
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        ULONG chunk = size > 0x40000000u ? 0x40000000u : (ULONG)size;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return FALSE;
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
