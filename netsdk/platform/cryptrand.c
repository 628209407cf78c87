/* Random bytes from the system source only; ARC4 serves the unscrambling of stored texts. */
#include "netsdk/platform/cryptrand.h"

#include "netsdk/platform/netlib.h"
#include "netsdk/platform/netlibsys.h"

/* Fixed warm-up of the unscramble keystream; stored texts are scrambled with the same count. */
#define NETLIB_UNSCRAMBLE_WARMUP (3)

/* Reads four bytes only to learn whether the source answers, then wipes them; any failure code
   becomes -1. */
int32_t CryptoRandInit(void) {
    uint8_t probe[4];
    int32_t result = NetLibSysRandomBytes(probe, (int32_t)sizeof(probe));
    NetLibMemClear(probe, (int32_t)sizeof(probe));
    return result == 0 ? 0 : -1;
}

void CryptoRandShutdown(void) {}

int32_t CryptoRandGet(uint8_t* buffer, int32_t length) {
    /* A null buffer passes only together with length 0. */
    if (length < 0 || (buffer == NULL && length > 0)) {
        return -1;
    }
    if (NetLibSysRandomBytes(buffer, length) != 0) {
        /* A failed read may have filled part of the buffer, so all of it is zeroed before the
           error goes back. */
        NetLibMemClear(buffer, length);
        return -1;
    }
    return 0;
}

void CryptoArc4Init(CryptoArc4T* arc4, const uint8_t* key, int32_t keyLength, int32_t warmUp) {
    for (int32_t n = 0; n < 256; ++n) {
        arc4->state[n] = (uint8_t)n;
    }
    arc4->i = 0;
    arc4->j = 0;
    if (keyLength >= 1 && key != NULL) {
        uint8_t j = 0;
        for (int32_t n = 0; n < 256; ++n) {
            uint8_t t = arc4->state[n];
            /* The key index wraps, so a 3-byte key is read as 0, 1, 2, 0, 1 and so on. The uint8_t
               sum wraps at 256, which keeps j inside the table. */
            j = (uint8_t)(j + t + key[n % keyLength]);
            arc4->state[n] = arc4->state[j];
            arc4->state[j] = t;
        }
    }
    /* A count of 1 drops nothing; the 3 used for stored texts runs 768 bytes through scratch. */
    if (warmUp >= 2) {
        uint8_t scratch[256];
        for (int32_t n = 0; n < warmUp; ++n) {
            NetLibMemClear(scratch, (int32_t)sizeof(scratch));
            CryptoArc4Apply(arc4, scratch, (int32_t)sizeof(scratch));
        }
        NetLibMemClear(scratch, (int32_t)sizeof(scratch));
    }
}

void CryptoArc4Apply(CryptoArc4T* arc4, uint8_t* buffer, int32_t length) {
    uint8_t i = arc4->i, j = arc4->j;
    for (int32_t n = 0; n < length; ++n) {
        i = (uint8_t)(i + 1);
        uint8_t t = arc4->state[i];
        j = (uint8_t)(j + t);
        arc4->state[i] = arc4->state[j];
        arc4->state[j] = t;
        buffer[n] ^= arc4->state[(uint8_t)(arc4->state[i] + t)];
    }
    /* Both indices are stored back so that the next call goes on in the same keystream: 10 bytes
       and then 20 give the same result as 30 at once. */
    arc4->i = i;
    arc4->j = j;
}

int32_t NetLibStringUnscramble(uint8_t* buffer, int32_t bufferLength, const uint8_t* key, int32_t keyLength) {
    CryptoArc4T arc4;
    /* The state is built afresh on each call, so a text must be passed whole from its first byte;
       its second half alone would meet the wrong keystream. */
    CryptoArc4Init(&arc4, key, keyLength, NETLIB_UNSCRAMBLE_WARMUP);
    CryptoArc4Apply(&arc4, buffer, bufferLength);
    NetLibMemClear(&arc4, (int32_t)sizeof(arc4));
    return 0;
}
