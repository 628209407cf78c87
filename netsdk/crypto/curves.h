/* The key-exchange and signature tables through which TLS reaches every curve, keyed by TLS group. */
#ifndef NETSDK_CRYPTO_CURVES_H
#define NETSDK_CRYPTO_CURVES_H

#include <stdint.h>

#include "netsdk/crypto/mont.h"
#include "netsdk/crypto/nist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A state and a point large enough for every row. */
typedef union CryptoCurveStateT {
    CryptoNistDhT nist;
    CryptoMontT mont;
} CryptoCurveStateT;

typedef union CryptoCurvePointT {
    CryptoNistPointT nist;
    CryptoNumT mont;
} CryptoCurvePointT;

typedef int32_t(CryptoCurveInitT)(void* state, int32_t curve);
typedef int32_t(CryptoCurvePublicT)(void* state, void* output, uint32_t* usec);
typedef int32_t(CryptoCurveSecretT)(void* state, const void* peer, void* output, uint32_t* usec);
typedef int32_t(CryptoCurveImportT)(void* point, const uint8_t* bytes, int32_t length);
typedef int32_t(CryptoCurveExportT)(void* state, const void* point, int32_t flag, uint8_t* output,
                                    int32_t outputLength);

typedef struct CryptoCurveDhT {
    CryptoCurveInitT* init;
    CryptoCurvePublicT* publicKey;
    CryptoCurveSecretT* secret;
    CryptoCurveImportT* pointImport;
    CryptoCurveExportT* pointExport;
    uint32_t curve;
} CryptoCurveDhT;

typedef int32_t(CryptoCurveDsaInitT)(CryptoNistDsaT* state, int32_t curve);
typedef int32_t(CryptoCurveSignT)(CryptoNistDsaT* state, const CryptoNumT* privateKey, const uint8_t* hash,
                                  int32_t hashLength, CryptoNumT* signature, uint32_t* usec);
typedef int32_t(CryptoCurveVerifyT)(CryptoNistDsaT* state, const CryptoNistPointT* publicKey,
                                    const uint8_t* hash, int32_t hashLength, const CryptoNumT* signature,
                                    uint32_t* usec);
typedef int32_t(CryptoCurveDsaImportT)(CryptoNistPointT* point, const uint8_t* bytes, int32_t length);

typedef struct CryptoCurveDsaT {
    CryptoCurveDsaInitT* init;
    CryptoCurveSignT* sign;
    CryptoCurveVerifyT* verify;
    CryptoCurveDsaImportT* pointImport;
    uint32_t curve;
} CryptoCurveDsaT;

/* The row for curve 23, 24, 29 or 30; null for any other. */
const CryptoCurveDhT* CryptoCurveDhGet(int32_t curve);
/* The row for curve 23 or 24; null for any other. */
const CryptoCurveDsaT* CryptoCurveDsaGet(int32_t curve);

#ifdef __cplusplus
}
#endif

#endif
