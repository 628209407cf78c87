/* Curve tables keyed by TLS group number: adding a curve means adding a row. */
#include "netsdk/crypto/curves.h"

#include <stddef.h>

/* These adapters give both curve families the table's void-pointer signatures. Calling
   CryptoNistInitDh through a pointer of another function type would be undefined in C, so the
   casts are made inside. state must point to a CryptoNistDhT, such as the nist member of
   CryptoCurveStateT. */
static int32_t CurveNistInit(void* state, int32_t curve) {
    return CryptoNistInitDh((CryptoNistDhT*)state, curve);
}

static int32_t CurveNistPublic(void* state, void* output, uint32_t* usec) {
    return CryptoNistPublic((CryptoNistDhT*)state, (CryptoNistPointT*)output, usec);
}

static int32_t CurveNistSecret(void* state, const void* peer, void* output, uint32_t* usec) {
    return CryptoNistSecret((CryptoNistDhT*)state, (const CryptoNistPointT*)peer, (CryptoNistPointT*)output,
                            usec);
}

static int32_t CurveNistImport(void* point, const uint8_t* bytes, int32_t length) {
    return CryptoNistPointImport((CryptoNistPointT*)point, bytes, length);
}

/* flag arrives in CryptoNistPointExport as xOnly: nonzero writes x alone, zero the marker byte, x
   and y. */
static int32_t CurveNistExport(void* state, const void* point, int32_t flag, uint8_t* output,
                               int32_t outputLength) {
    return CryptoNistPointExport((CryptoNistDhT*)state, (const CryptoNistPointT*)point, flag, output,
                                 outputLength);
}

/* From here the state is a CryptoMontT and a point is a single CryptoNumT, so a state or point
   made through one family's row must not be handed to the other's. */
static int32_t CurveMontInit(void* state, int32_t curve) {
    return CryptoMontInit((CryptoMontT*)state, curve);
}

static int32_t CurveMontPublic(void* state, void* output, uint32_t* usec) {
    return CryptoMontPublic((CryptoMontT*)state, (CryptoNumT*)output, usec);
}

static int32_t CurveMontSecret(void* state, const void* peer, void* output, uint32_t* usec) {
    return CryptoMontSecret((CryptoMontT*)state, (const CryptoNumT*)peer, (CryptoNumT*)output, usec);
}

static int32_t CurveMontImport(void* point, const uint8_t* bytes, int32_t length) {
    return CryptoMontPointImport((CryptoNumT*)point, bytes, length);
}

static int32_t CurveMontExport(void* state, const void* point, int32_t flag, uint8_t* output,
                               int32_t outputLength) {
    return CryptoMontPointExport((CryptoMontT*)state, (const CryptoNumT*)point, flag, output, outputLength);
}

static const CryptoCurveDhT CryptoCurveDhTable[] = {
    {CurveNistInit, CurveNistPublic, CurveNistSecret, CurveNistImport, CurveNistExport, CRYPTO_CURVE_P256},
    {CurveNistInit, CurveNistPublic, CurveNistSecret, CurveNistImport, CurveNistExport, CRYPTO_CURVE_P384},
    {CurveMontInit, CurveMontPublic, CurveMontSecret, CurveMontImport, CurveMontExport, CRYPTO_CURVE_X25519},
    {CurveMontInit, CurveMontPublic, CurveMontSecret, CurveMontImport, CurveMontExport, CRYPTO_CURVE_X448},
};

/* No adapters are needed, as both rows share the NIST types. X25519 and X448 have no row here, so
   CryptoCurveDsaGet gives null for them although CryptoCurveDhGet knows them. */
static const CryptoCurveDsaT CryptoCurveDsaTable[] = {
    {CryptoNistInitDsa, CryptoNistSign, CryptoNistVerify, CryptoNistPointImport, CRYPTO_CURVE_P256},
    {CryptoNistInitDsa, CryptoNistSign, CryptoNistVerify, CryptoNistPointImport, CRYPTO_CURVE_P384},
};

/* Returns a pointer into the constant table: it stays valid for the life of the program and must
   not be freed. The row's functions still need the curve number, which the caller passes to init. */
const CryptoCurveDhT* CryptoCurveDhGet(int32_t curve) {
    for (size_t i = 0; i < sizeof(CryptoCurveDhTable) / sizeof(CryptoCurveDhTable[0]); i += 1) {
        if ((int32_t)CryptoCurveDhTable[i].curve == curve) {
            return &CryptoCurveDhTable[i];
        }
    }
    return NULL;
}

const CryptoCurveDsaT* CryptoCurveDsaGet(int32_t curve) {
    for (size_t i = 0; i < sizeof(CryptoCurveDsaTable) / sizeof(CryptoCurveDsaTable[0]); i += 1) {
        if ((int32_t)CryptoCurveDsaTable[i].curve == curve) {
            return &CryptoCurveDsaTable[i];
        }
    }
    return NULL;
}
