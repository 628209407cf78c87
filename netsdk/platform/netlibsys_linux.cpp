/*
 * Provides the clock, sleep and random services on Linux through clock_gettime, nanosleep and
 * getrandom, and keeps no state between calls. The tick and the counter read the same monotonic
 * clock, so changes to the wall time do not move them.
 */
#include "netsdk/platform/netlibsys.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

extern "C" {

uint32_t NetLibSysTickMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast drops the high bits, so the value wraps after about 49.7 days; unsigned subtraction
    // of two ticks still gives the right interval across one wrap.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

uint64_t NetLibSysCounter(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t NetLibSysCounterFrequency(void) {
    return 1000000000u;
}

void NetLibSysSleepMs(uint32_t milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000u;
    ts.tv_nsec = (long)(milliseconds % 1000u) * 1000000L;
    // When a signal interrupts it, nanosleep stores the remaining time in ts, so the retry sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t NetLibSysRandomBytes(void* buffer, int32_t length) {
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return -1;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t left = (size_t)length;
    while (left > 0) {
        // May deliver fewer bytes than asked, hence the loop. After a failure the buffer may be
        // partly filled and must not be used.
        ssize_t got = getrandom(out, left, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        out += got;
        left -= (size_t)got;
    }
    return 0;
}
}
