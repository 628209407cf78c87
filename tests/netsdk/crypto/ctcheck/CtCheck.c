/* Constant-time check: runs private-key operations and the portable ciphers with their secrets marked
   undefined for Valgrind's memcheck, which then reports every branch and every memory index that depends on
   a secret. Built and run by scripts/ct-check.sh (not part of the test suite's build). Arguments: the RSA
   key's p, q, dP, dQ and qInv in hex. Exit status 0; memcheck's error exit code marks a finding. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <valgrind/memcheck.h>

#include "netsdk/crypto/aes.h"
#include "netsdk/crypto/chacha20poly1305.h"
#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/gcm.h"
#include "netsdk/crypto/mont.h"
#include "netsdk/crypto/nist.h"
#include "netsdk/crypto/rsa.h"

/* Runs symmetric ciphers, curve operations and RSA signing on inputs that memcheck treats as
   undefined, so that it reports branches and indexes depending on them. SECRET and PUBLIC change
   only memcheck's record of the bytes, not their values. Each check sets up its state, marks the
   secrets, runs the operation and lifts the mark from results that are published anyway. Return
   codes report only operations that failed; the timing findings come from memcheck itself. */
#define SECRET(address, length) (void)VALGRIND_MAKE_MEM_UNDEFINED((address), (length))
#define PUBLIC(address, length) (void)VALGRIND_MAKE_MEM_DEFINED((address), (length))

/* ---- the platform functions the crypto module uses ---- */

void* NetLibMemAlloc(int32_t size, uint32_t tag, uint32_t groupId, void* groupData) {
    (void)tag;
    (void)groupId;
    (void)groupData;
    return malloc((size_t)size);
}

void NetLibMemFree(void* memory, uint32_t tag, uint32_t groupId, void* groupData) {
    (void)tag;
    (void)groupId;
    (void)groupData;
    free(memory);
}

void NetLibMemGroupQuery(uint32_t* groupId, void** groupData) {
    *groupId = 0;
    *groupData = NULL;
}

void NetLibMemClear(void* buffer, int32_t length) {
    memset(buffer, 0, (size_t)length);
}

/* Whole seconds and nanoseconds are joined into microseconds: 2 s and 500000 ns give 2000500. */
uint64_t NetLibTickUsec(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* A short read counts as failure too, so a caller never takes a partly filled buffer for random
   bytes. */
int32_t CryptoRandGet(uint8_t* buffer, int32_t length) {
    return getrandom(buffer, (size_t)length, 0) == (ssize_t)length ? 0 : -1;
}

/* ---- operations ---- */

static int Fail(const char* what) {
    fprintf(stderr, "ct-check: %s failed\n", what);
    return 1;
}

/* The fixed fallback pattern will do because memcheck tracks whether bytes are defined, not what
   they hold. Filling a buffer also makes it defined again, so SECRET has to come after this call. */
static void Random(uint8_t* buffer, size_t length) {
    if (CryptoRandGet(buffer, (int32_t)length) != 0) {
        memset(buffer, 0x5a, length);
    }
}

/* One call covers one code path: mask 0 turns the processor extensions off, CRYPTO_CPU_ALL allows
   them. */
static int CheckSymmetric(uint32_t mask, const char* path) {
    uint8_t key[32], iv[16], data[96], tag[16];
    CryptoCpuSetMask(mask);
    fprintf(stderr, "ct-check: AES-CBC, AES-GCM and ChaCha20-Poly1305 (%s)\n", path);
    /* Two rounds, with 16-byte and 32-byte keys. */
    for (int32_t keyLength = 16; keyLength <= 32; keyLength += 16) {
        Random(key, sizeof(key));
        Random(iv, sizeof(iv));
        Random(data, sizeof(data));
        /* Marked before the key set-up, so that the key schedule is checked as well as the
           encryption. The iv stays defined, as it is public. */
        SECRET(key, sizeof(key));
        SECRET(data, sizeof(data));
        CryptoAesT aes;
        if (CryptoAesInit(&aes, key, keyLength, CRYPTO_AES_ENCRYPT, iv) != 0) {
            return Fail("AES key");
        }
        CryptoAesEncryptCbc(&aes, data, (int32_t)sizeof(data));
        if (CryptoAesInit(&aes, key, keyLength, CRYPTO_AES_DECRYPT, iv) != 0) {
            return Fail("AES key");
        }
        CryptoAesDecryptCbc(&aes, data, (int32_t)sizeof(data));
        CryptoGcmT gcm;
        if (CryptoGcmInit(&gcm, key, keyLength) != 0) {
            return Fail("GCM key");
        }
        if (CryptoGcmEncrypt(&gcm, data, (int32_t)sizeof(data), iv, 12, iv, 16, tag, 16) !=
            (int32_t)sizeof(data)) {
            return Fail("GCM seal");
        }
    }
    /* The key still carries its mark from the last round, which filled all 32 bytes. */
    CryptoChachaT chacha;
    if (CryptoChachaInit(&chacha, key, 32) != 0 ||
        CryptoChachaEncrypt(&chacha, data, (int32_t)sizeof(data), iv, 12, iv, 16, tag, 16) !=
            (int32_t)sizeof(data)) {
        return Fail("ChaCha20-Poly1305 seal");
    }
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
    return 0;
}

static int CheckMont(int32_t curve, const char* name) {
    fprintf(stderr, "ct-check: %s key pair and shared secret\n", name);
    CryptoMontT state;
    CryptoNumT mine, shared;
    if (CryptoMontInit(&state, curve) != 0) {
        return Fail(name);
    }
    /* Marked after CryptoMontInit, because whatever that call writes here would count as defined
       again. */
    SECRET(state.scalar.words, sizeof(state.scalar.words));
    /* A result of 1 means there is more to do, so the call is repeated until it gives 0 or an
       error. After 1000 calls a remaining 1 is reported as a failure. */
    int32_t rc = 1;
    for (int n = 0; n < 1000 && rc == 1; n++) {
        rc = CryptoMontPublic(&state, &mine, NULL);
    }
    /* The public key is computed from the secret scalar and so inherits its mark. It is sent
       openly in a real exchange, and below it also serves as the peer's key, where branching on it
       is no finding. */
    PUBLIC(&mine, sizeof(mine));
    if (rc != 0) {
        return Fail(name);
    }
    rc = 1;
    for (int n = 0; n < 1000 && rc == 1; n++) {
        rc = CryptoMontSecret(&state, &mine, &shared, NULL);
    }
    return rc == 0 ? 0 : Fail(name);
}

static int CheckNist(int32_t curve, const char* name) {
    fprintf(stderr, "ct-check: %s ECDH and ECDSA signing\n", name);
    CryptoNistDhT dh;
    CryptoNistPointT mine;
    if (CryptoNistInitDh(&dh, curve) != 0) {
        return Fail(name);
    }
    SECRET(dh.scalar.words, sizeof(dh.scalar.words));
    int32_t rc = 1;
    for (int n = 0; n < 1000 && rc == 1; n++) {
        rc = CryptoNistPublic(&dh, &mine, NULL);
    }
    PUBLIC(&mine, sizeof(mine));
    if (rc != 0) {
        return Fail(name);
    }
    rc = 1;
    for (int n = 0; n < 1000 && rc == 1; n++) {
        rc = CryptoNistSecret(&dh, &mine, NULL, NULL);
    }
    if (rc != 0) {
        return Fail(name);
    }
    CryptoNistDsaT dsa;
    CryptoNumT key, signature[2];
    /* Sized for the longer digest; P-256 signs only the first 32 bytes. */
    uint8_t hash[48];
    Random(hash, sizeof(hash));
    if (CryptoNistInitDsa(&dsa, curve) != 0) {
        return Fail(name);
    }
    key = dh.scalar; /* a valid private key of the curve; the hash is public */
    /* The assignment copies memcheck's marks with the words; marking again makes the whole array
       secret whatever the ECDH calls left there. */
    SECRET(key.words, sizeof(key.words));
    rc = 1;
    for (int n = 0; n < 1000 && rc == 1; n++) {
        rc = CryptoNistSign(&dsa, &key, hash, curve == CRYPTO_CURVE_P256 ? 32 : 48, signature, NULL);
    }
    return rc == 0 ? 0 : Fail(name);
}

/* Turns pairs of hex digits into bytes and returns their count: "0aff" gives 10, 255 and the
   result 2. An odd length, too many bytes or an unreadable pair gives -1; empty text gives 0,
   which CheckRsa refuses. */
static int32_t FromHex(const char* text, uint8_t* out, int32_t room) {
    size_t length = strlen(text);
    if (length % 2 != 0 || (int32_t)(length / 2) > room) {
        return -1;
    }
    for (size_t i = 0; i < length / 2; i++) {
        unsigned value = 0;
        if (sscanf(text + 2 * i, "%2x", &value) != 1) {
            return -1;
        }
        out[i] = (uint8_t)value;
    }
    return (int32_t)(length / 2);
}

static int CheckRsa(char** hex, int mulx) {
    static uint8_t numbers[5][CRYPTO_NUM_MAXBYTES];
    CryptoBlobT blobs[5];
    for (int i = 0; i < 5; i++) {
        int32_t length = FromHex(hex[i], numbers[i], CRYPTO_NUM_MAXBYTES);
        if (length <= 0) {
            return Fail("RSA key argument");
        }
        blobs[i].data = numbers[i];
        blobs[i].length = length;
        SECRET(numbers[i], (size_t)length);
    }
    /* The modulus itself is not an argument, so its length is taken from p and q: 128 bytes each
       make 256, printed as RSA-2048. */
    const int32_t modulusLength = blobs[0].length + blobs[1].length;
    fprintf(stderr, "ct-check: RSA-%d signing (%s products)\n", modulusLength * 8,
            mulx ? "mulx" : "portable");
    /* The mask and cryptoCtCheckMulx together select the product code, so both are set before the
       key set-up and put back after signing. */
    CryptoCpuSetMask(mulx ? CRYPTO_CPU_ALL : 0);
    cryptoCtCheckMulx = mulx;
    static CryptoRsaT rsa;
    uint8_t digestInfo[51];
    Random(digestInfo, sizeof(digestInfo));
    SECRET(digestInfo, sizeof(digestInfo));
    /* A key set up without blinding counts as a failure, so that the check covers the blinded
       operation. */
    if (CryptoRsaInitPrivate(&rsa, modulusLength, &blobs[0], &blobs[1], &blobs[2], &blobs[3], &blobs[4]) !=
            0 ||
        !rsa.blinding || CryptoRsaSetupSign(&rsa, digestInfo, (int32_t)sizeof(digestInfo)) != 0) {
        return Fail("RSA set-up");
    }
    int32_t rc = CryptoRsaStep(&rsa, 0);
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
    cryptoCtCheckMulx = 0;
    return rc == 0 ? 0 : Fail("RSA signing");
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s p q dP dQ qInv (hex)\n", argv[0]);
        return 2;
    }
    /* The results are or-ed together so that a failed check does not stop the ones after it. */
    int failed = 0;
    failed |= CheckSymmetric(0, "portable");
    failed |= CheckSymmetric(CRYPTO_CPU_ALL, "all extensions");
    failed |= CheckMont(CRYPTO_CURVE_X25519, "X25519");
    failed |= CheckMont(CRYPTO_CURVE_X448, "X448");
    failed |= CheckNist(CRYPTO_CURVE_P256, "P-256");
    failed |= CheckNist(CRYPTO_CURVE_P384, "P-384");
    failed |= CheckRsa(argv + 1, 0);
#ifdef __x86_64__
    failed |= CheckRsa(argv + 1, 1);
#endif
    return failed;
}
