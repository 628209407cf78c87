/* Named results of the crypto module. Every failing call returns CRYPTO_ERR_FAILED unless its header names a
   more specific result; stepwise operations return CRYPTO_STEP_MORE until they are done. */
#ifndef NETSDK_CRYPTO_CRYPTOERR_H
#define NETSDK_CRYPTO_CRYPTOERR_H

#define CRYPTO_ERR_NONE (0)
#define CRYPTO_STEP_MORE (1)
#define CRYPTO_ERR_FAILED (-1)
/* RSA set-up: the modulus length is outside the supported range (the general failure value). */
#define CRYPTO_ERR_RSA_MODULUS_LENGTH (-1)
/* RSA set-up: an exponent or CRT number is empty or too long. */
#define CRYPTO_ERR_RSA_NUMBER_LENGTH (-2)
/* RSA set-up: the modulus or a prime is even. */
#define CRYPTO_ERR_RSA_EVEN_MODULUS (-3)

#endif
