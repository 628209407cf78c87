/* ECDSA signing and verification on P-256 and P-384, advanced in bounded steps. */
#include <string.h>

#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/ctcheck.h"
#include "netsdk/crypto/nist_internal.h"
#include "netsdk/platform/netlib.h"

typedef unsigned __int128 EcdsaWideT;

#define ECDSA_STAGE_START (0)
#define ECDSA_STAGE_MULTIPLY (1)

static CryptoNistRunT DsaRun(CryptoNistDsaT* state) {
    CryptoNistRunT run = {&state->work, &state->table, &state->memGroupId, &state->memGroupData,
                          &state->bitIndex};
    return run;
}

int32_t CryptoNistInitDsa(CryptoNistDsaT* state, int32_t curve) {
    memset(state, 0, sizeof(*state));
    state->bitIndex = -1;
    return CryptoNistCurveLoad(curve, &state->p, &state->a, &state->b, &state->gx, &state->gy, &state->n,
                               &state->fieldSize, &state->work);
}

/* e: the hash read big-endian, cut to the byte length of n, then reduced below n. */
static void EcdsaHashNumber(const CryptoNistDsaT* state, const uint8_t* hash, int32_t hashLength,
                            CryptoNumT* e) {
    int32_t limit = (CryptoNumBitLength(&state->n) + 7) / 8;
    int32_t length = hashLength < limit ? hashLength : limit;
    CryptoNumT raw;
    CryptoNumImport(&raw, hash, length < 0 ? 0 : length);
    CryptoNumDivMod(&raw, &state->n, e, NULL);
}

static int32_t EcdsaInRange(const CryptoNistDsaT* state, const CryptoNumT* value) {
    return CryptoNumBitLength(value) != 0 && CryptoNumCompare(value, &state->n) < 0;
}

/* All ones when 0 < value < n, read over the curve's limbs without a branch on the value (the signing key);
   the key's record must not hold more than those limbs. */
static uint64_t EcdsaInRangeMask(const CryptoNistDsaT* state, const CryptoNumT* value) {
    const int32_t limbs = state->work.limbs;
    uint64_t any = 0, above = 0, borrow = 0;
    for (int32_t i = 0; i < limbs; i += 1) {
        EcdsaWideT d = (EcdsaWideT)value->words[i] - state->work.n[i] - borrow;
        borrow = (uint64_t)(d >> 64) & 1;
        any |= value->words[i];
    }
    for (int32_t i = limbs; i < CRYPTO_NUM_MAXWORDS; i += 1) {
        above |= value->words[i];
    }
    return CryptoMask64(borrow) & ~CryptoEqMask64(any, 0) & CryptoEqMask64(above, 0);
}

/* r = (a + b) mod n for a, b below n, without a branch on the values. */
static void EcdsaAddModN(const CryptoNistDsaT* state, CryptoNumT* r, const CryptoNumT* a,
                         const CryptoNumT* b) {
    const int32_t limbs = state->work.limbs;
    uint64_t sum[CRYPTO_NIST_MAX_LIMBS], diff[CRYPTO_NIST_MAX_LIMBS];
    uint64_t carry = 0, borrow = 0;
    for (int32_t i = 0; i < limbs; i += 1) {
        EcdsaWideT t = (EcdsaWideT)a->words[i] + b->words[i] + carry;
        sum[i] = (uint64_t)t;
        carry = (uint64_t)(t >> 64);
    }
    for (int32_t i = 0; i < limbs; i += 1) {
        EcdsaWideT d = (EcdsaWideT)sum[i] - state->work.n[i] - borrow;
        diff[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    uint64_t keep = CryptoMask64(borrow & (carry ^ 1));
    CryptoNumClear(r, limbs);
    for (int32_t i = 0; i < limbs; i += 1) {
        r->words[i] = (sum[i] & keep) | (diff[i] & ~keep);
    }
}

static void EcdsaElapsed(CryptoNistDsaT* state, uint64_t started, uint32_t* usec) {
    state->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
    if (usec != NULL) {
        *usec = state->elapsedUsec;
    }
}

int32_t CryptoNistSign(CryptoNistDsaT* state, const CryptoNumT* privateKey, const uint8_t* hash,
                       int32_t hashLength, CryptoNumT* signature, uint32_t* usec) {
    uint64_t started = NetLibTickUsec();
    CryptoNistRunT run = DsaRun(state);
    if (state->work.limbs == 0 || privateKey == NULL || signature == NULL ||
        (hash == NULL && hashLength > 0)) {
        return CRYPTO_ERR_FAILED;
    }
    /* whether the key is usable is public; its value is not */
    uint64_t keyInRange = EcdsaInRangeMask(state, privateKey);
    CRYPTO_CT_PUBLIC(&keyInRange, sizeof(keyInRange));
    if (!keyInRange) {
        return CRYPTO_ERR_FAILED;
    }
    if (state->work.operation == CRYPTO_NIST_OP_NONE || state->work.operation == CRYPTO_NIST_OP_DOUBLE) {
        state->elapsedUsec = 0;
        /* a nonce set by the caller (tests) is used once; otherwise a new one is drawn */
        uint64_t haveNonce = EcdsaInRangeMask(state, &state->scalar);
        CRYPTO_CT_PUBLIC(&haveNonce, sizeof(haveNonce));
        if (!haveNonce && CryptoNistNewKey(&state->n, state->fieldSize, &state->scalar) < 0) {
            return CRYPTO_ERR_FAILED;
        }
    }
    CryptoNistPointT generator;
    CryptoNumCopy(&generator.x, &state->gx);
    CryptoNumCopy(&generator.y, &state->gy);
    int32_t rc = CryptoNistBaseMul(&run, &state->scalar, &generator, &state->result);
    if (rc != 0) {
        EcdsaElapsed(state, started, usec);
        return rc;
    }
    /* r = xR mod n (r is part of the signature, public), s = (e + r d) / k mod n with d and k below n */
    CryptoNumT r, s, e, kInverse;
    CRYPTO_CT_PUBLIC(&state->result, sizeof(state->result));
    CryptoNumDivMod(&state->result.x, &state->n, &r, NULL);
    EcdsaHashNumber(state, hash, hashLength, &e);
    CryptoNistMulModN(&state->work, &r, privateKey, &s);
    EcdsaAddModN(state, &s, &s, &e);
    if (CryptoNistInverseModNBlinded(&state->work, &state->scalar, &kInverse) < 0) {
        CryptoWipe(&kInverse, sizeof(kInverse));
        CryptoWipe(&state->scalar, sizeof(state->scalar));
        CryptoNumClear(&state->scalar, 1);
        EcdsaElapsed(state, started, usec);
        return CRYPTO_ERR_FAILED;
    }
    CryptoNistMulModN(&state->work, &s, &kInverse, &s);
    CRYPTO_CT_PUBLIC(&s, sizeof(s));
    /* A nonce serves one signature only. */
    CryptoWipe(&state->scalar, sizeof(state->scalar));
    CryptoNumClear(&state->scalar, 1);
    CryptoWipe(&kInverse, sizeof(kInverse));
    EcdsaElapsed(state, started, usec);
    if (CryptoNumBitLength(&r) == 0 || CryptoNumBitLength(&s) == 0) {
        return 1; /* the next call starts over with a new k */
    }
    CryptoNumCopy(&signature[0], &r);
    CryptoNumCopy(&signature[1], &s);
    return 0;
}

int32_t CryptoNistVerify(CryptoNistDsaT* state, const CryptoNistPointT* publicKey, const uint8_t* hash,
                         int32_t hashLength, const CryptoNumT* signature, uint32_t* usec) {
    uint64_t started = NetLibTickUsec();
    CryptoNistRunT run = DsaRun(state);
    if (state->work.limbs == 0 || publicKey == NULL || signature == NULL ||
        (hash == NULL && hashLength > 0)) {
        return CRYPTO_ERR_FAILED;
    }
    if (state->work.operation != CRYPTO_NIST_OP_DOUBLE) {
        state->elapsedUsec = 0;
        if (!EcdsaInRange(state, &signature[0]) || !EcdsaInRange(state, &signature[1]) ||
            !CryptoNistPointOnCurve(&state->work, publicKey)) {
            EcdsaElapsed(state, started, usec);
            return CRYPTO_ERR_FAILED;
        }
        CryptoNumT e, w;
        EcdsaHashNumber(state, hash, hashLength, &e);
        /* s is public: the variable-time inverse */
        if (CryptoNistInverseModNPublic(&state->work, &signature[1], &w) < 0) {
            EcdsaElapsed(state, started, usec);
            return CRYPTO_ERR_FAILED;
        }
        CryptoNistMulModN(&state->work, &e, &w, &state->u1);
        CryptoNistMulModN(&state->work, &signature[0], &w, &state->u2);
    }
    CryptoNistPointT generator;
    CryptoNumCopy(&generator.x, &state->gx);
    CryptoNumCopy(&generator.y, &state->gy);
    /* x(u1 G + u2 Q) mod n = r, compared in Jacobian form: no field inversion */
    int32_t rc =
        CryptoNistDoubleMulCheckX(&run, &state->u1, &state->u2, &generator, publicKey, &signature[0]);
    EcdsaElapsed(state, started, usec);
    return rc;
}

void CryptoNistReleaseDsa(CryptoNistDsaT* state) {
    CryptoNistRunT run = DsaRun(state);
    CryptoNistRunRelease(&run);
}
