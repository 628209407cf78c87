/* Marks for the constant-time check: the check build (NETSDK_CT_CHECK) runs the crypto code under Valgrind's
   memcheck with the secrets marked undefined; a value derived from a secret that may be public (a fault
   outcome, a public modulus) is declared defined here. Without the check build these compile to nothing. */
#ifndef NETSDK_CRYPTO_CTCHECK_H
#define NETSDK_CRYPTO_CTCHECK_H

#ifdef NETSDK_CT_CHECK
#include <valgrind/memcheck.h>
#define CRYPTO_CT_PUBLIC(address, length) (void)VALGRIND_MAKE_MEM_DEFINED((address), (length))
#else
#define CRYPTO_CT_PUBLIC(address, length) ((void)0)
#endif

#endif
