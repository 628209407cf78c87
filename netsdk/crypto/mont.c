/* X25519 and X448 key exchange: the stepwise ladder driver shared by both curves. */
#include "netsdk/crypto/mont.h"
#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/ctcheck.h"

#include <string.h>

#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlib.h"

#define MONT_X25519_BASE (9u)
#define MONT_X448_BASE (5u)
/* These are (A - 2) / 4 for the curve coefficient A: (486662 - 2) / 4 = 121665 and (156326 - 2) /
   4 = 39081. */
#define MONT_X25519_A24 (121665u)
#define MONT_X448_A24 (39081u)
#define MONT_X25519_BITS (255)
#define MONT_X448_BITS (448)

/* Every other curve value yields 56, so callers check MontKnownCurve first. */
static int32_t MontBytes(int32_t curve) {
    return curve == CRYPTO_CURVE_X25519 ? CRYPTO_X25519_BYTES : CRYPTO_X448_BYTES;
}

static int32_t MontKnownCurve(int32_t curve) {
    return curve == CRYPTO_CURVE_X25519 || curve == CRYPTO_CURVE_X448;
}

/* The state is cleared before the curve is checked, so after a failure its curve is 0 and the
   later steps refuse it. */
int32_t CryptoMontInit(CryptoMontT* state, int32_t curve) {
    uint8_t scalar[CRYPTO_X448_BYTES];
    memset(state, 0, sizeof(*state));
    state->bitIndex = -1;
    if (!MontKnownCurve(curve)) {
        return CRYPTO_ERR_FAILED;
    }
    int32_t bytes = MontBytes(curve);
    CryptoNumT one;
    CryptoNumSet(&one, 1);
    /* p = 2^255 - 19 or 2^448 - 2^224 - 1 */
    CryptoNumSet(&state->p, 1);
    if (curve == CRYPTO_CURVE_X25519) {
        CryptoNumT nineteen;
        CryptoNumSet(&nineteen, 19);
        CryptoNumShiftLeft(&state->p, MONT_X25519_BITS);
        CryptoNumSub(&state->p, &state->p, &nineteen);
        CryptoNumSet(&state->base, MONT_X25519_BASE);
        CryptoNumSet(&state->a24, MONT_X25519_A24);
    } else {
        CryptoNumT middle;
        CryptoNumSet(&middle, 1);
        /* This is 2^224, the middle term of the X448 prime. */
        CryptoNumShiftLeft(&middle, MONT_X448_BITS / 2);
        CryptoNumShiftLeft(&state->p, MONT_X448_BITS);
        CryptoNumSub(&state->p, &state->p, &middle);
        CryptoNumSub(&state->p, &state->p, &one);
        CryptoNumSet(&state->base, MONT_X448_BASE);
        CryptoNumSet(&state->a24, MONT_X448_A24);
    }
    /* Two decrements give p - 2, the exponent that inverts a field element by Fermat's little
       theorem. */
    CryptoNumCopy(&state->inverseExponent, &state->p);
    CryptoNumDecrement(&state->inverseExponent);
    CryptoNumDecrement(&state->inverseExponent);
    state->curve = curve;

    if (CryptoRandGet(scalar, bytes) < 0) {
        memset(state, 0, sizeof(*state));
        state->bitIndex = -1;
        return CRYPTO_ERR_FAILED;
    }
    if (curve == CRYPTO_CURVE_X25519) {
        /* Clearing the low three bits makes the scalar a multiple of the cofactor 8. Bit 255 is
           cleared and bit 254 set, so a last byte of 0xff becomes 0x7f. */
        scalar[0] &= 0xf8;
        scalar[31] &= 0x7f;
        scalar[31] |= 0x40;
    } else {
        /* The cofactor is 4 here, so two low bits are cleared, and bit 447 is set. */
        scalar[0] &= 0xfc;
        scalar[55] |= 0x80;
    }
    CryptoNumImportLe(&state->scalar, scalar, bytes);
    memset(scalar, 0, sizeof(scalar));
    return 0;
}

/* The length alone decides the curve, since no state is passed. A refused value leaves the point
   cleared. */
int32_t CryptoMontPointImport(CryptoNumT* point, const uint8_t* bytes, int32_t length) {
    if (bytes == NULL || (length != CRYPTO_X25519_BYTES && length != CRYPTO_X448_BYTES)) {
        CryptoNumClear(point, 1);
        return CRYPTO_ERR_FAILED;
    }
    CryptoNumImportLe(point, bytes, length);
    if (length == CRYPTO_X25519_BYTES) {
        /* Bit 255 is the top bit of the fourth 64-bit word and is not part of an X25519
           coordinate. */
        point->words[3] &= ~((uint64_t)1 << 63);
    }
    return 0;
}

int32_t CryptoMontPointExport(CryptoMontT* state, const CryptoNumT* point, int32_t flag, uint8_t* output,
                              int32_t outputLength) {
    (void)flag;
    if (!MontKnownCurve(state->curve) || output == NULL) {
        return CRYPTO_ERR_FAILED;
    }
    int32_t bytes = MontBytes(state->curve);
    if (outputLength < bytes) {
        return CRYPTO_ERR_FAILED;
    }
    /* Without a point, the result of the last finished operation is written. */
    const CryptoNumT* value = point != NULL ? point : &state->z2;
    memset(output, 0, (size_t)bytes);
    CryptoNumExportLe(value, output, bytes);
    return bytes;
}

/* Runs the ladder over the given u; 1 while working, 0 when z2 holds the result, -1 on failure. */
static int32_t MontRun(CryptoMontT* state, const CryptoNumT* u, CryptoNumT* output, uint32_t* usec) {
    /* One call does at most 16 ladder bits or the inversion. X25519 has 255 bits, so 16 calls
       return 1 and the 17th does the inversion; X448 needs 28 calls and then the 29th. */
    uint64_t started = NetLibTickUsec();
    if (!MontKnownCurve(state->curve)) {
        return CRYPTO_ERR_FAILED;
    }
    /* whether a scalar is set is public; the scalar is not */
    uint64_t noScalar = CryptoWordsZeroMask(state->scalar.words, CRYPTO_NUM_MAXWORDS);
    CRYPTO_CT_PUBLIC(&noScalar, sizeof(noScalar));
    if (noScalar) {
        return CRYPTO_ERR_FAILED;
    }
    int32_t bytes = MontBytes(state->curve);
    int32_t x25519 = state->curve == CRYPTO_CURVE_X25519;
    /* Only an idle state in the ladder phase starts a new operation. u is read here and not again,
       so a different value passed in a later step has no effect until the operation ends. */
    if (state->bitIndex < 0 && state->phase == CRYPTO_MONT_PHASE_LADDER) {
        uint8_t encoded[CRYPTO_X448_BYTES];
        memset(encoded, 0, sizeof(encoded));
        CryptoNumExportLe(u, encoded, bytes);
        memset(state->fe, 0, sizeof(state->fe));
        if (x25519) {
            CryptoX25519Load(state->fe[CRYPTO_MONT_FE_U], encoded);
        } else {
            CryptoX448Load(state->fe[CRYPTO_MONT_FE_U], encoded);
        }
        /* The ladder starts with X2:Z2 = 1:0, the point at infinity, and X3:Z3 = u:1. Z2 is
           already zero from the clearing above. */
        state->fe[CRYPTO_MONT_FE_X2][0] = 1;
        memcpy(state->fe[CRYPTO_MONT_FE_X3], state->fe[CRYPTO_MONT_FE_U], sizeof(state->fe[0]));
        state->fe[CRYPTO_MONT_FE_Z3][0] = 1;
        state->swap = 0;
        state->bitIndex = (int16_t)((x25519 ? MONT_X25519_BITS : MONT_X448_BITS) - 1);
        state->elapsedUsec = 0;
    }
    if (state->phase == CRYPTO_MONT_PHASE_LADDER) {
        for (int32_t step = 0; step < CRYPTO_MONT_STEP_BITS && state->bitIndex >= 0; step += 1) {
            /* Bits are taken from the top down, and both bit values go through the same ladder
               call. */
            uint32_t bit = (uint32_t)CryptoNumTestBit(&state->scalar, state->bitIndex);
            if (x25519) {
                CryptoX25519LadderBit(state->fe, bit, &state->swap);
            } else {
                CryptoX448LadderBit(state->fe, bit, &state->swap);
            }
            state->bitIndex -= 1;
        }
        if (state->bitIndex >= 0) {
            state->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
            if (usec != NULL) {
                *usec = state->elapsedUsec;
            }
            return 1;
        }
        /* bitIndex is -1 again at this point, so the phase is what keeps the next call from
           starting a new ladder. */
        state->phase = CRYPTO_MONT_PHASE_INVERT;
        state->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
        if (usec != NULL) {
            *usec = state->elapsedUsec;
        }
        return 1;
    }
    /* The inversion by a fixed addition chain is one bounded step. */
    uint8_t result[CRYPTO_X448_BYTES];
    memset(result, 0, sizeof(result));
    /* The swap still pending from the last ladder bit is handed over, as it decides which point is
       the result. */
    if (x25519) {
        CryptoX25519Finish(state->fe, state->swap, result);
    } else {
        CryptoX448Finish(state->fe, state->swap, result);
    }
    /* Field elements are cleared and the state goes back to idle, so the same scalar can serve the
       next operation, such as the secret after the public value. */
    memset(state->fe, 0, sizeof(state->fe));
    state->phase = CRYPTO_MONT_PHASE_LADDER;
    state->bitIndex = -1;
    CryptoNumImportLe(&state->z2, result, bytes);
    uint8_t any = 0;
    /* All bytes are combined without an early exit, so the time taken does not show where the
       first nonzero byte is. */
    for (int32_t i = 0; i < bytes; i += 1) {
        any |= result[i];
    }
    state->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
    if (usec != NULL) {
        *usec = state->elapsedUsec;
    }
    CRYPTO_CT_PUBLIC(&any, sizeof(any)); /* an all-zero secret is refused in the open */
    if (any == 0) {
        /* A peer value of small order forces the all-zero secret, which must not be used. */
        CryptoNumClear(&state->z2, 1);
        return CRYPTO_ERR_FAILED;
    }
    /* The output is written only on success; during the steps and on failure it is left untouched. */
    if (output != NULL) {
        CryptoNumCopy(output, &state->z2);
    }
    return 0;
}

/* Repeat the call until it stops returning 1 before asking for the secret. Both operations share
   the ladder state, and a secret call in between would carry on with the base point. */
int32_t CryptoMontPublic(CryptoMontT* state, CryptoNumT* output, uint32_t* usec) {
    return MontRun(state, &state->base, output, usec);
}

/* A missing peer is refused before the state is touched, so an operation under way is not
   disturbed. */
int32_t CryptoMontSecret(CryptoMontT* state, const CryptoNumT* peer, CryptoNumT* output, uint32_t* usec) {
    if (peer == NULL) {
        return CRYPTO_ERR_FAILED;
    }
    return MontRun(state, peer, output, usec);
}
