/* ECDSA signing and verification on P-256 and P-384, advanced in bounded steps. */
#include <string.h>

#include "netsdk/crypto/nist_internal.h"
#include "netsdk/platform/netlib.h"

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
        (hash == NULL && hashLength > 0) || !EcdsaInRange(state, privateKey)) {
        return CRYPTO_ERR_FAILED;
    }
    if (state->work.operation == CRYPTO_NIST_OP_NONE || state->work.operation == CRYPTO_NIST_OP_DOUBLE) {
        state->elapsedUsec = 0;
        if (CryptoNumBitLength(&state->scalar) == 0 &&
            CryptoNistNewKey(&state->n, state->fieldSize, &state->scalar) < 0) {
            return CRYPTO_ERR_FAILED;
        }
        if (state->work.curve != CRYPTO_CURVE_P256) {
            /* k + n or k + 2n gives the same point with a bit length that no longer depends on k, so the
               window method does not time the nonce's leading zero bits. */
            int32_t bits = CryptoNumBitLength(&state->n);
            CryptoNumAddMag(&state->scalar, &state->scalar, &state->n);
            if (CryptoNumBitLength(&state->scalar) <= bits) {
                CryptoNumAddMag(&state->scalar, &state->scalar, &state->n);
            }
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
    /* r = xR mod n, s = (e + r d) / k mod n */
    CryptoNumT r, s, e, kInverse;
    CryptoNumDivMod(&state->result.x, &state->n, &r, NULL);
    EcdsaHashNumber(state, hash, hashLength, &e);
    CryptoNumT reducedKey;
    CryptoNumDivMod(privateKey, &state->n, &reducedKey, NULL);
    CryptoNistMulModN(&state->work, &r, &reducedKey, &s);
    CryptoNumModAdd(&s, &s, &e, &state->n);
    CryptoNumT kReduced;
    CryptoNumDivMod(&state->scalar, &state->n, &kReduced, NULL);
    CryptoNistInverseModN(&state->work, &kReduced, &kInverse);
    memset(&kReduced, 0, sizeof(kReduced));
    CryptoNistMulModN(&state->work, &s, &kInverse, &s);
    /* A nonce serves one signature only. */
    memset(&state->scalar, 0, sizeof(state->scalar));
    CryptoNumClear(&state->scalar, 1);
    memset(&kInverse, 0, sizeof(kInverse));
    memset(&reducedKey, 0, sizeof(reducedKey));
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
        CryptoNistInverseModN(&state->work, &signature[1], &w);
        CryptoNistMulModN(&state->work, &e, &w, &state->u1);
        CryptoNistMulModN(&state->work, &signature[0], &w, &state->u2);
    }
    CryptoNistPointT generator;
    CryptoNumCopy(&generator.x, &state->gx);
    CryptoNumCopy(&generator.y, &state->gy);
    int32_t rc = CryptoNistDoubleMul(&run, &state->u1, &state->u2, &generator, publicKey, &state->result);
    EcdsaElapsed(state, started, usec);
    if (rc != 0) {
        return rc;
    }
    if (CryptoNumBitLength(&state->result.x) == 0 && CryptoNumBitLength(&state->result.y) == 0) {
        return CRYPTO_ERR_FAILED;
    }
    CryptoNumT v;
    CryptoNumDivMod(&state->result.x, &state->n, &v, NULL);
    return CryptoNumCompare(&v, &signature[0]) == 0 ? 0 : -1;
}

void CryptoNistReleaseDsa(CryptoNistDsaT* state) {
    CryptoNistRunT run = DsaRun(state);
    CryptoNistRunRelease(&run);
}
